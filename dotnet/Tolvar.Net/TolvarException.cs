using System;

namespace Tolvar
{
    /// <summary>
    /// A failure inside libtolvar that has no exception of its own in .NET: the library refused
    /// a call (a null argument it needs) or failed in an unexpected way. The message is the
    /// library's.
    /// </summary>
    public class TolvarException : Exception
    {
        /// <summary>Creates the exception for a status of the C interface.</summary>
        /// <param name="message">What the library said.</param>
        /// <param name="status">The status, a TOLVAR_E_* value of capi/tolvar.h.</param>
        public TolvarException(string message, int status) : base(message)
        {
            Status = status;
        }

        /// <summary>The status of the C interface (capi/tolvar.h): 1 null argument, 5 internal, ...</summary>
        public int Status { get; private set; }

        /// <summary>The status's name: "null-argument", "internal", ...</summary>
        public string StatusName
        {
            get { return NativeText.FromUtf8(NativeMethods.tolvar_status_name(Status)); }
        }
    }

    internal static class Status
    {
        /// <summary>
        /// Throws the .NET exception for a status other than OK, with the library's message:
        /// ArgumentException for an argument it cannot use (a path that cannot be converted, a
        /// field without a valid value), ArgumentOutOfRangeException for a size it cannot take,
        /// OutOfMemoryException, and TolvarException for the rest.
        /// </summary>
        internal static void Check(int status)
        {
            if (status == NativeMethods.Ok) return;
            string message = NativeText.FromUtf8(NativeMethods.tolvar_last_error());
            switch (status)
            {
                case NativeMethods.InvalidArgument: throw new ArgumentException(message);
                case NativeMethods.OutOfRange: throw new ArgumentOutOfRangeException(null, message);
                case NativeMethods.OutOfMemory: throw new OutOfMemoryException(message);
                default: throw new TolvarException(message, status);
            }
        }
    }
}
