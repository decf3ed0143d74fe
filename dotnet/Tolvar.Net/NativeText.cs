// Texts across the C interface: the platform's wchar_t texts (UTF-16 on Windows, UTF-32
// elsewhere) for paths, and UTF-8 for everything the library says and the job's texts.

using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Tolvar
{
    internal static class NativeText
    {
        /// <summary>The size of the C library's wchar_t.</summary>
        internal static readonly int WideCharSize =
            Environment.OSVersion.Platform == PlatformID.Win32NT ? 2 : 4;

        /// <summary>
        /// <paramref name="text"/> as a NUL-terminated wchar_t text, or null for none. A lone
        /// surrogate passes as it is, so that the library's conversion mends it as it mends one
        /// from any other host.
        /// </summary>
        internal static byte[] Wide(string text)
        {
            if (text == null) return null;
            if (WideCharSize == 2)
            {
                var utf16 = new byte[(text.Length + 1) * 2];
                for (int i = 0; i < text.Length; ++i)
                {
                    utf16[2 * i] = (byte)text[i];
                    utf16[2 * i + 1] = (byte)(text[i] >> 8);
                }
                return utf16;
            }
            var units = new System.Collections.Generic.List<uint>(text.Length + 1);
            for (int i = 0; i < text.Length; ++i)
            {
                char c = text[i];
                if (char.IsHighSurrogate(c) && i + 1 < text.Length && char.IsLowSurrogate(text[i + 1]))
                {
                    units.Add((uint)char.ConvertToUtf32(c, text[i + 1]));
                    ++i;
                }
                else
                {
                    units.Add(c);
                }
            }
            units.Add(0);
            var utf32 = new byte[units.Count * 4];
            for (int i = 0; i < units.Count; ++i)
            {
                byte[] unit = BitConverter.GetBytes(units[i]);
                Buffer.BlockCopy(unit, 0, utf32, 4 * i, 4);
            }
            return utf32;
        }

        /// <summary>The wchar_t text at <paramref name="at"/>, at most <paramref name="units"/>
        /// units long, up to its first NUL; null when it holds no NUL within them.</summary>
        internal static string FromWide(IntPtr at, int units)
        {
            var text = new StringBuilder();
            for (int i = 0; i < units; ++i)
            {
                if (WideCharSize == 2)
                {
                    char c = (char)(ushort)Marshal.ReadInt16(at, 2 * i);
                    if (c == '\0') return text.ToString();
                    text.Append(c);
                    continue;
                }
                uint point = (uint)Marshal.ReadInt32(at, 4 * i);
                if (point == 0) return text.ToString();
                bool valid = point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
                text.Append(valid ? char.ConvertFromUtf32((int)point) : "\uFFFD");
            }
            return null;
        }

        /// <summary>The NUL-terminated UTF-8 text at <paramref name="at"/>; "" for none.</summary>
        internal static string FromUtf8(IntPtr at)
        {
            if (at == IntPtr.Zero) return "";
            int length = 0;
            while (Marshal.ReadByte(at, length) != 0) ++length;
            return FromUtf8(at, length);
        }

        internal static string FromUtf8(IntPtr at, int length)
        {
            var bytes = new byte[length];
            Marshal.Copy(at, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        /// <summary><paramref name="text"/> as NUL-terminated UTF-8 in memory of the caller's
        /// to free with Marshal.FreeHGlobal; IntPtr.Zero for null.</summary>
        internal static IntPtr AllocUtf8(string text)
        {
            if (text == null) return IntPtr.Zero;
            byte[] bytes = Encoding.UTF8.GetBytes(text);
            IntPtr at = Marshal.AllocHGlobal(bytes.Length + 1);
            Marshal.Copy(bytes, 0, at, bytes.Length);
            Marshal.WriteByte(at, bytes.Length, 0);
            return at;
        }
    }
}
