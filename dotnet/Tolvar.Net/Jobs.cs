using System;
using System.Collections.Generic;
using System.Globalization;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;

namespace Tolvar
{
    /// <summary>
    /// Whole jobs through libtolvar's flash engine: flash an image and prove it bank by bank, or
    /// prove that a flash holds one. Each job chooses the hub, takes it for itself (one job per
    /// hub at a time, across processes), opens it, and binds the hub library if it is not bound
    /// (and releases it again at the end if it bound it).
    /// </summary>
    public static class Jobs
    {
        private const long BankSize = 0x10000;

        /// <summary>
        /// Erases, writes and proves <see cref="FlashRequest.Image"/> bank by bank, proves every
        /// bank again after the last write and the banks outside the image unchanged, then
        /// writes the mode mark, turns the protection back on and resets the chip, as asked.
        /// </summary>
        /// <param name="request">What to flash, where and how.</param>
        /// <param name="events">Receives each event of the job on the calling thread; may be
        /// null. It must not start another job or call a <see cref="ManagedConductor"/>. An
        /// exception it throws stops the job at its next safe point and is thrown here once the
        /// job has ended.</param>
        /// <param name="cancel">Asks the job to stop: it stops at its next safe point, between
        /// two pages, and does not reset the chip.</param>
        /// <returns>The report of a job that ended done and proven.</returns>
        /// <exception cref="FlashException">The job did not end done and proven; its report
        /// says what it did.</exception>
        /// <exception cref="OperationCanceledException">The job was stopped by
        /// <paramref name="cancel"/> (before it started, or on the way: then the inner
        /// exception is the FlashException with its report, the flash incomplete).</exception>
        /// <exception cref="ArgumentException">The request holds a value that is no value of
        /// its kind; nothing was touched.</exception>
        public static FlashReport Flash(FlashRequest request, Action<JobEvent> events = null,
                                        CancellationToken cancel = default(CancellationToken))
        {
            return Run(false, request, events, cancel);
        }

        /// <summary>
        /// Proves by the chip's CRC that the flash holds <see cref="FlashRequest.Image"/> (and the
        /// mode mark, when <see cref="FlashRequest.ModeMark"/> is set). Protect, SkipMatching,
        /// Attempts, PinShare and GpoValue are not used.
        /// </summary>
        /// <param name="request">What to prove, where and how.</param>
        /// <param name="events">As for <see cref="Flash"/>.</param>
        /// <param name="cancel">As for <see cref="Flash"/>.</param>
        /// <returns>The report of a verify that proved every bank.</returns>
        /// <exception cref="FlashException">A bank does not hold the image, or the job could not
        /// be done; its report says what it found.</exception>
        /// <exception cref="OperationCanceledException">As for <see cref="Flash"/>.</exception>
        /// <exception cref="ArgumentException">As for <see cref="Flash"/>.</exception>
        public static FlashReport Verify(FlashRequest request, Action<JobEvent> events = null,
                                         CancellationToken cancel = default(CancellationToken))
        {
            return Run(true, request, events, cancel);
        }

        private static FlashReport Run(bool verify, FlashRequest request, Action<JobEvent> events,
                                       CancellationToken cancel)
        {
            if (request == null) throw new ArgumentNullException("request");
            if (request.Image == null) throw new ArgumentException("the request has no image", "request");
            cancel.ThrowIfCancellationRequested();

            var native = new NativeMethods.FlashRequest();
            Status.Check(NativeMethods.tolvar_flash_request_init_sized(
                ref native, (uint)Marshal.SizeOf(typeof(NativeMethods.FlashRequest))));
            uint capacity = BanksTouched(request);
            int bankSize = Marshal.SizeOf(typeof(NativeMethods.BankReport));
            GCHandle image = GCHandle.Alloc(request.Image, GCHandleType.Pinned);
            IntPtr imageName = IntPtr.Zero;
            IntPtr deviceText = IntPtr.Zero;
            IntPtr banks = IntPtr.Zero;
            try
            {
                imageName = NativeText.AllocUtf8(request.ImageName);
                Fill(ref native, request, image.AddrOfPinnedObject(), imageName);
                deviceText = SelectHub(ref native, request.Device);
                banks = Marshal.AllocHGlobal(checked((int)capacity * bankSize));
                var report = new NativeMethods.FlashReport();
                Status.Check(NativeMethods.tolvar_flash_report_init_sized(
                    ref report, (uint)Marshal.SizeOf(typeof(NativeMethods.FlashReport)), banks, capacity,
                    (uint)bankSize));

                Exception raised = null;
                NativeMethods.EventFn relay = (context, at) =>
                {
                    if (raised != null) return 1;
                    try
                    {
                        if (events != null) events(EventAt(at));
                    }
                    catch (Exception error)
                    {
                        raised = error;
                        return 1;
                    }
                    return cancel.IsCancellationRequested ? 1 : 0;
                };
                int status = verify ? NativeMethods.tolvar_verify(ref native, relay, IntPtr.Zero, ref report)
                                    : NativeMethods.tolvar_flash(ref native, relay, IntPtr.Zero, ref report);
                GC.KeepAlive(relay);
                Status.Check(status);
                FlashReport result = ReportOf(report, banks, bankSize);
                if (raised != null) ExceptionDispatchInfo.Capture(raised).Throw();
                if (result.Outcome == Outcome.Interrupted && cancel.IsCancellationRequested)
                {
                    throw new OperationCanceledException(result.Message, new FlashException(result), cancel);
                }
                if (!result.Succeeded) throw new FlashException(result);
                return result;
            }
            finally
            {
                image.Free();
                Marshal.FreeHGlobal(imageName);
                Marshal.FreeHGlobal(deviceText);
                Marshal.FreeHGlobal(banks);
            }
        }

        /// <summary>Room for a report of every bank the image touches.</summary>
        private static uint BanksTouched(FlashRequest request)
        {
            if (request.Offset < 0)
            {
                throw new ArgumentOutOfRangeException("request", request.Offset, "Offset is below 0");
            }
            long length = Math.Max(request.Image.LongLength, 1);
            long first = request.Offset / BankSize;
            long last = (request.Offset + length - 1) / BankSize;
            return (uint)Math.Min(last - first + 1, 0x10000);
        }

        private static void Fill(ref NativeMethods.FlashRequest native, FlashRequest request, IntPtr image,
                                 IntPtr imageName)
        {
            foreach (var value in new[] {
                         Tuple.Create("FlashSize", request.FlashSize),
                         Tuple.Create("Attempts", (long)request.Attempts),
                         Tuple.Create("WaitLockSeconds", (long)request.WaitLockSeconds) })
            {
                if (value.Item2 < 0)
                {
                    throw new ArgumentOutOfRangeException("request", value.Item2, value.Item1 + " is below 0");
                }
            }
            native.image = image;
            native.image_size = (UIntPtr)(ulong)request.Image.LongLength;
            native.image_name = imageName;
            native.offset = (ulong)request.Offset;
            native.variant = request.Variant;
            native.four_byte = request.Is4Byte ? 1 : 0;
            native.flash_size = (ulong)request.FlashSize;
            native.pin_share = request.PinShare;
            native.gpo_value = request.GpoValue;
            native.speed = request.Speed;
            native.mode_mark = request.ModeMark;
            native.protect = request.Protect ? 1 : 0;
            native.thorough = request.Thorough ? 1 : 0;
            native.skip_matching = request.SkipMatching ? 1 : 0;
            native.attempts = (uint)request.Attempts;
            native.wait_lock_seconds = (uint)request.WaitLockSeconds;
        }

        /// <summary>Sets the hub of the request from <see cref="FlashRequest.Device"/>; returns the
        /// text it allocated (IntPtr.Zero for none).</summary>
        private static IntPtr SelectHub(ref NativeMethods.FlashRequest native, string device)
        {
            if (string.IsNullOrEmpty(device))
            {
                native.device_kind = NativeMethods.DeviceDefault;
                return IntPtr.Zero;
            }
            foreach (var prefix in new[] { Tuple.Create("id:", NativeMethods.DeviceId),
                                           Tuple.Create("path:", NativeMethods.DevicePath) })
            {
                if (device.StartsWith(prefix.Item1, StringComparison.Ordinal))
                {
                    native.device_kind = prefix.Item2;
                    native.device_text = NativeText.AllocUtf8(device.Substring(prefix.Item1.Length));
                    return native.device_text;
                }
            }
            uint instance;
            if (!uint.TryParse(device, NumberStyles.None, CultureInfo.InvariantCulture, out instance))
            {
                throw new ArgumentException("Device '" + device +
                                            "' is neither a hub instance nor id:TEXT or path:TEXT", "request");
            }
            native.device_kind = NativeMethods.DeviceInstance;
            native.device_instance = instance;
            return IntPtr.Zero;
        }

        private static JobEvent EventAt(IntPtr at)
        {
            var e = (NativeMethods.Event)Marshal.PtrToStructure(at, typeof(NativeMethods.Event));
            return new JobEvent((JobEventKind)e.kind, NativeText.FromUtf8(e.phase_name),
                                e.bank < 0 ? (int?)null : (int)e.bank, (long)e.done, (long)e.total,
                                NativeText.FromUtf8(e.text));
        }

        private static FlashReport ReportOf(NativeMethods.FlashReport r, IntPtr banks, int bankSize)
        {
            var records = new List<BankRecord>();
            for (uint i = 0; i < Math.Min(r.bank_count, r.banks_capacity); ++i)
            {
                IntPtr at = new IntPtr(banks.ToInt64() + (long)i * bankSize);
                records.Add(BankOf((NativeMethods.BankReport)Marshal.PtrToStructure(at, typeof(NativeMethods.BankReport))));
            }
            return new FlashReport
            {
                Outcome = (Outcome)r.outcome,
                Step = (Step)r.step_code,
                Bank = r.bank < 0 ? (int?)null : (int)r.bank,
                Message = NativeText.FromUtf8(r.message),
                HubInstance = r.hub_instance,
                Thorough = r.thorough != 0,
                Escalated = r.escalated != 0,
                ModeMarkProven = r.mode_mark_proven < 0 ? (bool?)null : r.mode_mark_proven != 0,
                ProtectionRequested = r.protection_requested != 0,
                ProtectionConfirmed = r.protection_confirmed != 0,
                ResetRequested = r.reset_requested != 0,
                ResetConfirmed = r.reset_confirmed != 0,
                ResultsTrusted = r.results_trusted != 0,
                LeanWrites = r.lean_writes != 0,
                AccessesFailed = (long)r.accesses_failed,
                HubCalls = (long)r.hub_calls,
                Duration = TimeSpan.FromSeconds(r.seconds),
                Written = (int)r.written,
                LeftAlone = (int)r.left_alone,
                ErasesLeftOut = (int)r.erases_left_out,
                Proof = NativeText.FromUtf8(r.proof),
                Banks = records.AsReadOnly(),
            };
        }

        private static BankRecord BankOf(NativeMethods.BankReport b)
        {
            var checks = new List<CheckRecord>();
            NativeMethods.Check[] all = { b.checks0, b.checks1, b.checks2, b.checks3 };
            for (int i = 0; i < Math.Min((int)b.check_count, NativeMethods.BankChecks); ++i)
            {
                NativeMethods.Check c = all[i];
                checks.Add(new CheckRecord((long)c.first, (long)c.last, c.expected < 0 ? (int?)null : c.expected,
                                           c.read, c.splits_pages != 0));
            }
            return new BankRecord
            {
                Bank = (int)b.bank,
                First = (long)b.first,
                Last = (long)b.last,
                PagesWritten = (int)b.pages_written,
                PagesSkipped = (int)b.pages_skipped,
                Attempts = (int)b.attempts,
                Proven = b.proven != 0,
                Matched = b.matched != 0,
                ProvenAtEnd = b.proven_at_end < 0 ? (bool?)null : b.proven_at_end != 0,
                PageChecks = (int)b.page_checks,
                Checks = checks.AsReadOnly(),
                CheckCount = (int)b.check_count,
                Duration = TimeSpan.FromSeconds(b.seconds),
            };
        }
    }
}
