using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;

namespace Tolvar
{
    /// <summary>
    /// Reprograms the serial NOR flash of the chip behind a USB hub, one ISP register at a time,
    /// and updates the firmware of the hub's PD device, through libtolvar and the hub vendor's
    /// RhHubAPI.dll.
    /// </summary>
    /// <remarks>
    /// <para>The operations are those of the library's class Tolvar::ManagedConductor, under the
    /// same names, with .NET types. Results are returned as the class returns them: booleans,
    /// and the codes of <see cref="OpenDevice"/>, <see cref="UpdatePD"/> and
    /// <see cref="ReadCRC"/>.</para>
    /// <para>The conductor's state is process-wide: every instance sees the same settings,
    /// hub library and open hub, so call the operations from one thread at a time, across all
    /// instances. <see cref="Dispose"/> releases the hub library (<see cref="Release"/>) for all
    /// of them.</para>
    /// </remarks>
    public sealed class ManagedConductor : IDisposable
    {
        private static readonly object KeepAliveLock = new object();
        // The library keeps the last progress function and each sink until they are replaced,
        // so the delegates it calls are kept here as long: a collected delegate would leave it
        // calling freed code. Written, never read: holding them is their purpose.
#pragma warning disable 414
        private static NativeMethods.ProgressFn lastProgress;
        private static NativeMethods.LineSink traceSink;
        private static NativeMethods.LineSink consoleSink;
#pragma warning restore 414

        private bool disposed;

        /// <summary>Creates a view of the process-wide conductor; touches nothing.</summary>
        public ManagedConductor()
        {
        }

        /// <summary>The version of the loaded libtolvar, "major.minor.patch".</summary>
        public static string LibraryVersion
        {
            get { return NativeText.FromUtf8(NativeMethods.tolvar_version_string()); }
        }

        /// <summary>Releases the hub library, as <see cref="Release"/> does; later calls on this
        /// instance throw ObjectDisposedException. Calling it again does nothing.</summary>
        public void Dispose()
        {
            if (disposed) return;
            disposed = true;
            Status.Check(NativeMethods.tolvar_Release());
        }

        private void Ready()
        {
            if (disposed) throw new ObjectDisposedException(typeof(ManagedConductor).FullName);
        }

        private bool Flag(int status, int ok)
        {
            Status.Check(status);
            return ok != 0;
        }

        private static int Bool(bool value)
        {
            return value ? 1 : 0;
        }

        // --- Diagnostics -----------------------------------------------------------------------

        /// <summary>
        /// Sends every debug-trace line to <paramref name="sink"/>, without its line end; null
        /// restores the default writer. Lines may arrive on a thread of the hub library during
        /// <see cref="UpdatePD"/>. The sink must not call the library; an exception it throws
        /// is dropped.
        /// </summary>
        public void SetDebugTraceSink(Action<string> sink)
        {
            Ready();
            lock (KeepAliveLock)
            {
                NativeMethods.LineSink thunk = LineThunk(sink);
                Status.Check(NativeMethods.tolvar_SetDebugTraceSink(thunk, IntPtr.Zero));
                traceSink = thunk;  // only now is the previous one out of the library's hands
            }
        }

        /// <summary>
        /// Sends every console line (the hub list, PD progress) to <paramref name="sink"/>; null
        /// restores the default writer, standard output. As <see cref="SetDebugTraceSink"/>.
        /// </summary>
        public void SetConsoleSink(Action<string> sink)
        {
            Ready();
            lock (KeepAliveLock)
            {
                NativeMethods.LineSink thunk = LineThunk(sink);
                Status.Check(NativeMethods.tolvar_SetConsoleSink(thunk, IntPtr.Zero));
                consoleSink = thunk;
            }
        }

        private static NativeMethods.LineSink LineThunk(Action<string> sink)
        {
            if (sink == null) return null;
            return (context, line, length) =>
            {
                try
                {
                    sink(NativeText.FromUtf8(line, checked((int)length.ToUInt64())));
                }
                catch (Exception)
                {
                    // Nothing may pass back into the library.
                }
            };
        }

        // --- Binding ---------------------------------------------------------------------------

        /// <summary>Loads and initialises the hub library RhHubAPI.dll (from beside libtolvar,
        /// or the file named with <see cref="SetHubLibraryPath"/>).</summary>
        /// <param name="bEnableDbg">Turns on the hub library's own log.</param>
        /// <returns>True when the hub library is bound.</returns>
        public bool LoadRTKLib(bool bEnableDbg)
        {
            Ready();
            int loaded;
            return Flag(NativeMethods.tolvar_LoadRTKLib(Bool(bEnableDbg), out loaded), loaded);
        }

        /// <summary>De-initialises and releases the hub library and forgets the selected hub.</summary>
        public void UnloadRTKLib()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_UnloadRTKLib());
        }

        /// <summary>The same as <see cref="UnloadRTKLib"/>.</summary>
        public void Release()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_Release());
        }

        /// <summary>
        /// Makes the next <see cref="LoadRTKLib"/> load the hub library from
        /// <paramref name="fullPath"/>, exactly that file, never searched for; null or "" returns
        /// to the default, RhHubAPI.dll beside libtolvar.
        /// </summary>
        /// <exception cref="ArgumentException">The path is not a full one.</exception>
        public void SetHubLibraryPath(string fullPath)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetHubLibraryPath(NativeText.Wide(fullPath)));
        }

        /// <summary>Why the last <see cref="LoadRTKLib"/> loaded no library file, in the
        /// platform loader's words; "" when it found and loaded its file.</summary>
        public string HubLibraryLoadError
        {
            get
            {
                Ready();
                return NativeText.FromUtf8(NativeMethods.tolvar_HubLibraryLoadError());
            }
        }

        // --- Settings, stored unchecked --------------------------------------------------------

        /// <summary>Chooses the chip variant, 1 to 4, whose sequences the dispatching
        /// operations run.</summary>
        public void SetControlMethod(int scalarControl)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetControlMethod(scalarControl));
        }

        /// <summary>Flash addresses carry a fourth byte (parts over 16 MiB).</summary>
        public void SetIs4ByteFlash(bool is4ByteFlash)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetIs4ByteFlash(Bool(is4ByteFlash)));
        }

        /// <summary>The I2C speed code for the next <see cref="OpenDevice"/>.</summary>
        public void SetI2CSpeedType(int type)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetI2CSpeedType(type));
        }

        /// <summary>The GPIO driven low during <see cref="UpdatePD"/>; negative for none.</summary>
        public void SetGPIOIndex(int index)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetGPIOIndex(index));
        }

        /// <summary>Selects the hub whose PD device <see cref="UpdatePD"/>,
        /// <see cref="GetPDVersion"/> and <see cref="ResetAll"/> use.</summary>
        public void SetDeviceId(uint hwInst)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetDeviceId(hwInst));
        }

        // --- Hubs ------------------------------------------------------------------------------

        /// <summary>
        /// Lists every hub, reports them on the console and selects the last selectable one.
        /// </summary>
        /// <param name="hwID">The caller's array, may be null: for each selectable hub at a list
        /// position below the lengths of both arrays, that element receives its hardware
        /// identifier. Other elements keep what they hold.</param>
        /// <param name="hwInst">The caller's array, may be null: the same elements receive the
        /// hubs' device instances.</param>
        /// <param name="devCount">The number of hubs listed, whatever their type; 0 when the
        /// listing failed.</param>
        /// <returns>True when at least one hub was listed. A failure unbinds the hub library.</returns>
        public bool SearchDevice(string[] hwID, uint[] hwInst, out int devCount)
        {
            Ready();
            int ids = hwID == null ? 0 : hwID.Length;
            int insts = hwInst == null ? 0 : hwInst.Length;
            int elementBytes = NativeMethods.HwIdCapacity * NativeText.WideCharSize;
            IntPtr buffer = ids == 0 ? IntPtr.Zero : Marshal.AllocHGlobal(checked(ids * elementBytes));
            try
            {
                // No element holds a NUL before the call; the library ends each identifier it
                // writes with one, which tells the elements it filled.
                if (ids > 0)
                {
                    var unfilled = new byte[ids * elementBytes];
                    for (int i = 0; i < unfilled.Length; ++i) unfilled[i] = 0xFF;
                    Marshal.Copy(unfilled, 0, buffer, unfilled.Length);
                }
                int count;
                int found;
                Status.Check(NativeMethods.tolvar_SearchDevice(buffer, (UIntPtr)(uint)ids, hwInst,
                                                               (UIntPtr)(uint)insts, out count, out found));
                for (int i = 0; i < ids; ++i)
                {
                    string id = NativeText.FromWide(new IntPtr(buffer.ToInt64() + (long)i * elementBytes),
                                                    NativeMethods.HwIdCapacity);
                    if (id != null) hwID[i] = id;
                }
                devCount = found != 0 ? count : 0;
                return found != 0;
            }
            finally
            {
                if (buffer != IntPtr.Zero) Marshal.FreeHGlobal(buffer);
            }
        }

        /// <summary>Opens a hub for register traffic and sets up its I2C master.</summary>
        /// <returns>0 open; 1 the I2C set-up failed; 2 the hub did not open.</returns>
        public int OpenDevice(uint hwInst)
        {
            Ready();
            int code;
            Status.Check(NativeMethods.tolvar_OpenDevice(hwInst, out code));
            return code;
        }

        // --- Chip-variant sequences, dispatched on the control method --------------------------

        /// <summary>Puts the chip into ISP mode.</summary>
        public bool EnterISP()
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_EnterISP(out ok), ok);
        }

        /// <summary>Writes the chip's default register values.</summary>
        public void SetDefaultValue()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetDefaultValue());
        }

        /// <summary>Lifts the hardware write protection; variants 2 to 4 reach it through the
        /// board's pin-share and GPO value registers.</summary>
        public void HWWriteProtectionDisable(int pinShare, int gpoValue)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_HWWriteProtectionDisable(pinShare, gpoValue));
        }

        /// <summary>Turns the software write protection on or off.</summary>
        public bool SWWriteProtection(bool enable)
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_SWWriteProtection(Bool(enable), out ok), ok);
        }

        // --- Flash operations ------------------------------------------------------------------

        /// <summary>Erases 64 KiB bank <paramref name="bankIndex"/> and proves it erased by its CRC.</summary>
        public bool BankErase(int bankIndex)
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_BankErase(bankIndex, out ok), ok);
        }

        /// <summary>Programs the first 256 bytes of <paramref name="BufArray"/> at the start
        /// address given by its three (or, on 4-byte flash, four) address bytes.</summary>
        /// <returns>False when a status poll timed out or the buffer holds fewer than 256 bytes.</returns>
        public bool WriteData(int startAddress1, int startAddress2, int startAddress3, byte[] BufArray)
        {
            Ready();
            if (BufArray == null) throw new ArgumentNullException("BufArray");
            int ok;
            return Flag(NativeMethods.tolvar_WriteData(startAddress1, startAddress2, startAddress3, BufArray,
                                                       (UIntPtr)(uint)BufArray.Length, out ok), ok);
        }

        /// <summary>Programs the two-byte mode mark.</summary>
        public bool SwitchMode(bool userMode, byte address, byte flag1, byte flag2)
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_SwitchMode(Bool(userMode), address, flag1, flag2, out ok), ok);
        }

        /// <summary>The chip's CRC-8 of the inclusive flash range; 0 on time-out.</summary>
        public int ReadCRC(int startAddress1, int startAddress2, int startAddress3, int endAddress1,
                           int endAddress2, int endAddress3)
        {
            Ready();
            int crc;
            Status.Check(NativeMethods.tolvar_ReadCRC(startAddress1, startAddress2, startAddress3, endAddress1,
                                                      endAddress2, endAddress3, out crc));
            return crc;
        }

        /// <summary>Resets the chip behind the open hub.</summary>
        public void Reset()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_Reset());
        }

        /// <summary>Opens the selected hub again, enters ISP mode and resets the chip.</summary>
        public void ResetAll()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_ResetAll());
        }

        // --- PD firmware -----------------------------------------------------------------------

        /// <summary>
        /// Updates the firmware of the selected hub's PD device from the file
        /// <paramref name="path"/>, then resets the chip and waits 15 s.
        /// </summary>
        /// <param name="path">The firmware file; null for none.</param>
        /// <param name="progress">Called with each progress report, in percent, possibly on a
        /// thread of the hub library; null for none. It is kept alive for the whole update. An
        /// exception it throws is thrown here once the update has ended.</param>
        /// <returns>0 done; 1 the hub did not open; 2 the PD device did not open; 3 the update
        /// failed.</returns>
        /// <exception cref="ArgumentException">The path cannot be converted for the hub library;
        /// nothing was started.</exception>
        public int UpdatePD(string path, Action<int> progress)
        {
            Ready();
            Exception raised = null;
            NativeMethods.ProgressFn thunk = null;
            if (progress != null)
            {
                thunk = percent =>
                {
                    try
                    {
                        progress(percent);
                    }
                    catch (Exception error)
                    {
                        // The hub library cannot take it: it waits for the update's end.
                        lock (KeepAliveLock)
                        {
                            if (raised == null) raised = error;
                        }
                    }
                };
            }
            lock (KeepAliveLock) lastProgress = thunk;
            int code;
            Status.Check(NativeMethods.tolvar_UpdatePD(NativeText.Wide(path), thunk, out code));
            GC.KeepAlive(thunk);
            lock (KeepAliveLock)
            {
                if (raised != null) ExceptionDispatchInfo.Capture(raised).Throw();
            }
            return code;
        }

        /// <summary>Reads the PD firmware version recorded in the file <paramref name="strFilePath"/>
        /// (<paramref name="bBinFile"/> true) or running on the selected hub's PD device.</summary>
        /// <param name="bBinFile">True: the file's version; false: the device's.</param>
        /// <param name="strFilePath">The firmware file; null for none.</param>
        /// <param name="version">The version; 0 when no device opened, 0xFFFF when the read failed.</param>
        /// <returns>True when the version was read.</returns>
        public bool GetPDVersion(bool bBinFile, string strFilePath, out ushort version)
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_GetPDVersion(Bool(bBinFile), NativeText.Wide(strFilePath), out version,
                                                          out ok), ok);
        }

        // --- The variant sequences themselves --------------------------------------------------

        /// <summary>ISP mode, variant 1.</summary>
        public bool EnterISP_RTK1()
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_EnterISP_RTK1(out ok), ok);
        }

        /// <summary>ISP mode, variant 2.</summary>
        public bool EnterISP_RTK2()
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_EnterISP_RTK2(out ok), ok);
        }

        /// <summary>ISP mode, variant 3.</summary>
        public bool EnterISP_RTK3()
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_EnterISP_RTK3(out ok), ok);
        }

        /// <summary>ISP mode, variant 4.</summary>
        public bool EnterISP_RTK4()
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_EnterISP_RTK4(out ok), ok);
        }

        /// <summary>The default register values, variant 1.</summary>
        public void SetDefaultValue_RTK1()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetDefaultValue_RTK1());
        }

        /// <summary>The default register values, variant 2.</summary>
        public void SetDefaultValue_RTK2()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetDefaultValue_RTK2());
        }

        /// <summary>The default register values, variant 3.</summary>
        public void SetDefaultValue_RTK3()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetDefaultValue_RTK3());
        }

        /// <summary>The default register values, variant 4.</summary>
        public void SetDefaultValue_RTK4()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_SetDefaultValue_RTK4());
        }

        /// <summary>Lifts the hardware write protection, variant 1.</summary>
        public void HWWriteProtectionDisable_RTK1()
        {
            Ready();
            Status.Check(NativeMethods.tolvar_HWWriteProtectionDisable_RTK1());
        }

        /// <summary>Lifts the hardware write protection, variant 2.</summary>
        public void HWWriteProtectionDisable_RTK2(int pinShare, int gpoValue)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_HWWriteProtectionDisable_RTK2(pinShare, gpoValue));
        }

        /// <summary>Lifts the hardware write protection, variant 3.</summary>
        public void HWWriteProtectionDisable_RTK3(int pinShare, int gpoValue)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_HWWriteProtectionDisable_RTK3(pinShare, gpoValue));
        }

        /// <summary>Lifts the hardware write protection, variant 4.</summary>
        public void HWWriteProtectionDisable_RTK4(int pinShare, int gpoValue)
        {
            Ready();
            Status.Check(NativeMethods.tolvar_HWWriteProtectionDisable_RTK4(pinShare, gpoValue));
        }

        /// <summary>The software write protection, variant 1.</summary>
        public bool SWWriteProtection_RTK1(bool enable)
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_SWWriteProtection_RTK1(Bool(enable), out ok), ok);
        }

        /// <summary>The software write protection, variant 2.</summary>
        public bool SWWriteProtection_RTK2(bool enable)
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_SWWriteProtection_RTK2(Bool(enable), out ok), ok);
        }

        /// <summary>The software write protection, variant 3.</summary>
        public bool SWWriteProtection_RTK3(bool enable)
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_SWWriteProtection_RTK3(Bool(enable), out ok), ok);
        }

        /// <summary>The software write protection, variant 4, on 3- or 4-byte flash.</summary>
        public bool SWWriteProtection_RTK4(bool enable, bool is4Byte)
        {
            Ready();
            int ok;
            return Flag(NativeMethods.tolvar_SWWriteProtection_RTK4(Bool(enable), Bool(is4Byte), out ok), ok);
        }
    }
}
