// The C interface of libtolvar (capi/tolvar.h) as P/Invoke declarations, and its structs as
// blittable value types laid out field for field as the header declares them. The tests compare
// these layouts with the C compiler's.

using System;
using System.Runtime.InteropServices;

namespace Tolvar
{
    internal static class NativeMethods
    {
        // tolvar.dll on Windows; libtolvar.so elsewhere (Mono's own mapping, made explicit for
        // Linux in Tolvar.Net.dll.config). Never "Tolvar.Net": the assembly's own name.
        internal const string Library = "tolvar";

        internal const int Ok = 0;
        internal const int NullArgument = 1;
        internal const int InvalidArgument = 2;
        internal const int OutOfRange = 3;
        internal const int OutOfMemory = 4;

        internal const int HwIdCapacity = 1025;
        internal const int BankChecks = 4;

        internal const int DeviceDefault = 0;
        internal const int DeviceInstance = 1;
        internal const int DeviceId = 2;
        internal const int DevicePath = 3;

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void LineSink(IntPtr context, IntPtr utf8Line, UIntPtr length);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ProgressFn(int nProgress);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int EventFn(IntPtr context, IntPtr tolvarEvent);

        [StructLayout(LayoutKind.Sequential)]
        internal struct FlashRequest
        {
            public uint struct_size;
            public IntPtr image;
            public UIntPtr image_size;
            public IntPtr image_name;
            public ulong offset;
            public int variant;
            public int four_byte;
            public ulong flash_size;
            public int pin_share;
            public int gpo_value;
            public int speed;
            public int device_kind;
            public uint device_instance;
            public IntPtr device_text;
            public long mode_mark;
            public int protect;
            public int thorough;
            public int skip_matching;
            public uint attempts;
            public uint wait_lock_seconds;
            public IntPtr segments;
            public UIntPtr segment_count;
        }

        // An image file's data at flash addresses, as tolvar_load_image gives it.
        [StructLayout(LayoutKind.Sequential)]
        internal struct ImageSegment
        {
            public ulong address;
            public IntPtr data;
            public UIntPtr size;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Image
        {
            public IntPtr format;
            public IntPtr segments;
            public UIntPtr segment_count;
            public ulong size;
            public long entry;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Event
        {
            public uint struct_size;
            public int kind;
            public IntPtr kind_name;
            public IntPtr phase_name;
            public long bank;
            public ulong done;
            public ulong total;
            public IntPtr text;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Check
        {
            public ulong first;
            public ulong last;
            public int expected;
            public int read;
            public int splits_pages;
        }

        // The header's checks[TOLVAR_BANK_CHECKS], as four fields: a blittable struct holds no
        // managed array.
        [StructLayout(LayoutKind.Sequential)]
        internal struct BankReport
        {
            public uint bank;
            public ulong first;
            public ulong last;
            public uint pages_written;
            public uint pages_skipped;
            public uint attempts;
            public int proven;
            public int matched;
            public int proven_at_end;
            public uint page_checks;
            public uint check_count;
            public Check checks0;
            public Check checks1;
            public Check checks2;
            public Check checks3;
            public double seconds;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct FlashReport
        {
            public uint struct_size;
            public uint bank_size;
            public IntPtr banks;
            public uint banks_capacity;
            public uint bank_count;
            public int outcome;
            public IntPtr outcome_name;
            public IntPtr step;
            public int step_code;
            public long bank;
            public IntPtr message;
            public uint hub_instance;
            public int thorough;
            public int escalated;
            public int mode_mark_proven;
            public int protection_requested;
            public int protection_confirmed;
            public int reset_requested;
            public int reset_confirmed;
            public int results_trusted;
            public int lean_writes;
            public ulong accesses_failed;
            public ulong hub_calls;
            public double seconds;
            public uint written;
            public uint left_alone;
            public uint erases_left_out;
            public IntPtr proof;
        }

        // --- Version, status and errors --------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr tolvar_version_string();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr tolvar_last_error();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr tolvar_status_name(int status);

        // --- Diagnostics -----------------------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetDebugTraceSink(LineSink sink, IntPtr context);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetConsoleSink(LineSink sink, IntPtr context);

        // --- Binding ---------------------------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_LoadRTKLib(int bEnableDbg, out int loaded);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_UnloadRTKLib();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_Release();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetHubLibraryPath(byte[] fullPath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr tolvar_HubLibraryLoadError();

        // --- Settings --------------------------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetControlMethod(int scalarControl);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetIs4ByteFlash(int is4ByteFlash);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetI2CSpeedType(int type);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetGPIOIndex(int index);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetDeviceId(uint hwInst);

        // --- Hubs ------------------------------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SearchDevice(IntPtr hwID, UIntPtr hwIDCount,
                                                       [In, Out] uint[] hwInst, UIntPtr hwInstCount,
                                                       out int devCount, out int found);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_OpenDevice(uint hwInst, out int code);

        // --- Variant dispatch ------------------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_EnterISP(out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetDefaultValue();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_HWWriteProtectionDisable(int pinShare, int gpoValue);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SWWriteProtection(int enable, out int ok);

        // --- Flash operations ------------------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_BankErase(int bankIndex, out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_WriteData(int startAddress1, int startAddress2, int startAddress3,
                                                    byte[] BufArray, UIntPtr length, out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SwitchMode(int userMode, byte address, byte flag1, byte flag2,
                                                     out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_ReadCRC(int startAddress1, int startAddress2, int startAddress3,
                                                  int endAddress1, int endAddress2, int endAddress3,
                                                  out int crc);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_Reset();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_ResetAll();

        // --- PD firmware -----------------------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_UpdatePD(byte[] str, ProgressFn progress, out int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_GetPDVersion(int bBinFile, byte[] strFilePath, out ushort version,
                                                       out int ok);

        // --- The variant sequences themselves --------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_EnterISP_RTK1(out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_EnterISP_RTK2(out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_EnterISP_RTK3(out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_EnterISP_RTK4(out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetDefaultValue_RTK1();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetDefaultValue_RTK2();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetDefaultValue_RTK3();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SetDefaultValue_RTK4();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_HWWriteProtectionDisable_RTK1();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_HWWriteProtectionDisable_RTK2(int pinShare, int gpoValue);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_HWWriteProtectionDisable_RTK3(int pinShare, int gpoValue);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_HWWriteProtectionDisable_RTK4(int pinShare, int gpoValue);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SWWriteProtection_RTK1(int enable, out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SWWriteProtection_RTK2(int enable, out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SWWriteProtection_RTK3(int enable, out int ok);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_SWWriteProtection_RTK4(int enable, int is4Byte, out int ok);

        // --- Whole jobs ------------------------------------------------------------------------

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_flash_request_init_sized(ref FlashRequest request, uint struct_size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_flash_report_init_sized(ref FlashReport report, uint struct_size,
                                                                  IntPtr banks, uint banks_capacity,
                                                                  uint bank_size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_flash(ref FlashRequest request, EventFn events, IntPtr context,
                                                ref FlashReport report);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int tolvar_verify(ref FlashRequest request, EventFn events, IntPtr context,
                                                 ref FlashReport report);
    }
}
