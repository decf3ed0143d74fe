using System;
using System.Collections.Generic;

namespace Tolvar
{
    /// <summary>How a job ended; the values are the exit codes of the tolvar tool.</summary>
    public enum Outcome
    {
        /// <summary>Done, and every bank (and the mode mark, when asked for) proven.</summary>
        Ok = 0,
        /// <summary>The chip did not do what was asked.</summary>
        DeviceFault = 1,
        /// <summary>The request could not be carried out as given; nothing was touched.</summary>
        BadInput = 2,
        /// <summary>No hub library, no hub, or the hub stopped answering.</summary>
        NoDevice = 3,
        /// <summary>Stopped on request between two pages; the flash is incomplete.</summary>
        Interrupted = 4,
        /// <summary>Another job holds the hub.</summary>
        Busy = 5,
    }

    /// <summary>The step of a job where it failed.</summary>
    public enum Step
    {
        /// <summary>No step failed.</summary>
        None = 0,
        /// <summary>Checking the request and the image.</summary>
        Input = 1,
        /// <summary>Choosing the hub.</summary>
        Select = 2,
        /// <summary>Taking the hub for the job.</summary>
        Lock = 3,
        /// <summary>Opening the hub and its I2C master.</summary>
        Open = 4,
        /// <summary>ISP mode and the chip's default values.</summary>
        EnterIsp = 5,
        /// <summary>Lifting the hardware and software write protection.</summary>
        Unprotect = 6,
        /// <summary>Reading the CRCs of the banks the job leaves alone.</summary>
        Survey = 7,
        /// <summary>Erasing a bank.</summary>
        Erase = 8,
        /// <summary>Writing a bank's pages.</summary>
        Write = 9,
        /// <summary>Proving a bank right after it was written (a verify job: every bank).</summary>
        Verify = 10,
        /// <summary>Proving the banks again after the last write.</summary>
        FinalVerify = 11,
        /// <summary>Writing and proving the mode mark.</summary>
        ModeMark = 12,
        /// <summary>Turning the write protection back on.</summary>
        Protect = 13,
        /// <summary>Resetting the chip.</summary>
        Reset = 14,
    }

    /// <summary>The kinds of <see cref="JobEvent"/>.</summary>
    public enum JobEventKind
    {
        /// <summary>A phase starts; the text names it ("Erasing bank 3").</summary>
        Phase = 0,
        /// <summary><see cref="JobEvent.Done"/> of <see cref="JobEvent.Total"/> bytes; a new
        /// total starts a new count.</summary>
        Progress = 1,
        /// <summary>A bank is proven; the text is its account line.</summary>
        BankProven = 2,
        /// <summary>A bank is erased and written again; the text says why.</summary>
        BankRetried = 3,
        /// <summary>A bank already held its part of the image and is left alone.</summary>
        BankSkipped = 4,
        /// <summary>Verify: a bank does not hold the image.</summary>
        BankDiffers = 5,
        /// <summary>Something the person at the bench should know.</summary>
        Warning = 6,
        /// <summary>A line of the account of the job.</summary>
        Note = 7,
    }

    /// <summary>One event of a running job, on the thread that runs it.</summary>
    public sealed class JobEvent
    {
        internal JobEvent(JobEventKind kind, string phase, int? bank, long done, long total, string text)
        {
            Kind = kind;
            Phase = phase;
            Bank = bank;
            Done = done;
            Total = total;
            Text = text;
        }

        /// <summary>What happened.</summary>
        public JobEventKind Kind { get; private set; }
        /// <summary>The phase of the job: "preparing", "surveying", "erasing", "writing",
        /// "verifying", "final-pass", "mode-mark", "protecting", "resetting".</summary>
        public string Phase { get; private set; }
        /// <summary>The bank concerned; null for none.</summary>
        public int? Bank { get; private set; }
        /// <summary>Progress: bytes done.</summary>
        public long Done { get; private set; }
        /// <summary>Progress: bytes in all.</summary>
        public long Total { get; private set; }
        /// <summary>The event's text; "" for none.</summary>
        public string Text { get; private set; }

        /// <summary>The kind and the text, for logs.</summary>
        public override string ToString()
        {
            return Kind + ": " + Text;
        }
    }

    /// <summary>What a flash or verify job is asked to do. Every property but
    /// <see cref="Image"/> and <see cref="Variant"/> has a default.</summary>
    public sealed class FlashRequest
    {
        /// <summary>Creates a request with the defaults.</summary>
        public FlashRequest()
        {
            PinShare = -1;
            GpoValue = -1;
            ModeMark = -1;
        }

        /// <summary>The image's bytes.</summary>
        public byte[] Image { get; set; }
        /// <summary>How messages name the image ("fw.bin"); null: "image".</summary>
        public string ImageName { get; set; }
        /// <summary>The chip variant, 1 to 4.</summary>
        public int Variant { get; set; }
        /// <summary>The flash address of the image's first byte, on a 64 KiB bank boundary.</summary>
        public long Offset { get; set; }
        /// <summary>The size of the flash part; 0: not given, and then a flash job changes only
        /// the first 1 MiB.</summary>
        public long FlashSize { get; set; }
        /// <summary>A part over 16 MiB, with 4-byte addresses.</summary>
        public bool Is4Byte { get; set; }
        /// <summary>Variants 2 and 4 (a flash job needs it there): the indirect register number of
        /// the board's pin-share register, 0 to 0xFFFF; -1: none.</summary>
        public int PinShare { get; set; }
        /// <summary>Variants 2 and 4: the indirect register number of the board's GPO value
        /// register, 0 to 0xFFFF; -1: none.</summary>
        public int GpoValue { get; set; }
        /// <summary>The I2C speed code, 0 to 255; above 0 also raises the hub's clock.</summary>
        public int Speed { get; set; }
        /// <summary>The hub: null or "" the only selectable one; a device instance such as
        /// "101"; "id:TEXT" the hub whose hardware identifier holds TEXT; "path:TEXT" the hub
        /// whose path holds it.</summary>
        public string Device { get; set; }
        /// <summary>The address of the mode mark 0xAA 0x55 (a flash job writes it after the
        /// image, a verify job proves it); -1: none.</summary>
        public int ModeMark { get; set; }
        /// <summary>Flash: turn the software write protection back on afterwards.</summary>
        public bool Protect { get; set; }
        /// <summary>Prove every bank also over ranges that split its pages.</summary>
        public bool Thorough { get; set; }
        /// <summary>Flash: leave alone a bank that already holds its part of the image.</summary>
        public bool SkipMatching { get; set; }
        /// <summary>Flash: attempts at a bank before the job gives up; 0: the default, 8.</summary>
        public int Attempts { get; set; }
        /// <summary>How long to wait, in seconds, for another job that holds the hub; 0: give
        /// up at once (<see cref="Outcome.Busy"/>).</summary>
        public int WaitLockSeconds { get; set; }
    }

    /// <summary>One CRC check of a bank's proof.</summary>
    public sealed class CheckRecord
    {
        internal CheckRecord(long first, long last, int? expected, int read, bool splitsPages)
        {
            First = first;
            Last = last;
            Expected = expected;
            Read = read;
            SplitsPages = splitsPages;
        }

        /// <summary>The first address of the range.</summary>
        public long First { get; private set; }
        /// <summary>The last address of the range, inclusive.</summary>
        public long Last { get; private set; }
        /// <summary>The CRC the range must read; null for the read of an anchor byte, which
        /// expects nothing.</summary>
        public int? Expected { get; private set; }
        /// <summary>The CRC the chip read.</summary>
        public int Read { get; private set; }
        /// <summary>One of the ranges of a thorough proof, which split the bank's pages.</summary>
        public bool SplitsPages { get; private set; }
    }

    /// <summary>What a job did to one bank.</summary>
    public sealed class BankRecord
    {
        internal BankRecord()
        {
        }

        /// <summary>The bank's number (its address divided by 64 KiB).</summary>
        public int Bank { get; internal set; }
        /// <summary>The bank's first address in the job.</summary>
        public long First { get; internal set; }
        /// <summary>The bank's last address in the job, inclusive.</summary>
        public long Last { get; internal set; }
        /// <summary>Pages its part of the image needs sent.</summary>
        public int PagesWritten { get; internal set; }
        /// <summary>Pages of 0xFF only, left to the erase.</summary>
        public int PagesSkipped { get; internal set; }
        /// <summary>Erases and writes of the bank.</summary>
        public int Attempts { get; internal set; }
        /// <summary>The bank reads what it must, by the chip's CRC.</summary>
        public bool Proven { get; internal set; }
        /// <summary>Left alone: it already held its part (a flash with
        /// <see cref="FlashRequest.SkipMatching"/>).</summary>
        public bool Matched { get; internal set; }
        /// <summary>Proven again after the last write; null when the job did not get there.</summary>
        public bool? ProvenAtEnd { get; internal set; }
        /// <summary>Ranges that split its pages and read right.</summary>
        public int PageChecks { get; internal set; }
        /// <summary>The checks of its latest proof, the first four of them.</summary>
        public IReadOnlyList<CheckRecord> Checks { get; internal set; }
        /// <summary>How many checks its latest proof made.</summary>
        public int CheckCount { get; internal set; }
        /// <summary>The time spent on the bank: erases, writes and proofs.</summary>
        public TimeSpan Duration { get; internal set; }
    }

    /// <summary>What a flash or verify job did.</summary>
    public sealed class FlashReport
    {
        internal FlashReport()
        {
        }

        /// <summary>The job ended done and proven.</summary>
        public bool Succeeded
        {
            get { return Outcome == Outcome.Ok; }
        }

        /// <summary>How the job ended.</summary>
        public Outcome Outcome { get; internal set; }
        /// <summary>The step where the job failed; <see cref="Tolvar.Step.None"/> when it did not.</summary>
        public Step Step { get; internal set; }
        /// <summary>The bank of the failing step; null for none.</summary>
        public int? Bank { get; internal set; }
        /// <summary>One line that says what happened and what would help; "" when done.</summary>
        public string Message { get; internal set; }
        /// <summary>The device instance of the hub the job worked through.</summary>
        public uint HubInstance { get; internal set; }
        /// <summary>Every bank was proven also over ranges that split its pages.</summary>
        public bool Thorough { get; internal set; }
        /// <summary>Proven so because the job showed a sign of an unreliable link.</summary>
        public bool Escalated { get; internal set; }
        /// <summary>The mode mark was proven; null when there was none.</summary>
        public bool? ModeMarkProven { get; internal set; }
        /// <summary>The write protection was to be turned back on.</summary>
        public bool ProtectionRequested { get; internal set; }
        /// <summary>The chip confirmed the write protection.</summary>
        public bool ProtectionConfirmed { get; internal set; }
        /// <summary>The chip was to be reset at the end.</summary>
        public bool ResetRequested { get; internal set; }
        /// <summary>The reset was confirmed.</summary>
        public bool ResetConfirmed { get; internal set; }
        /// <summary>The hub library's access results were believed.</summary>
        public bool ResultsTrusted { get; internal set; }
        /// <summary>Pages went out in the lean sequence.</summary>
        public bool LeanWrites { get; internal set; }
        /// <summary>Hub accesses that the hub library reported as failed.</summary>
        public long AccessesFailed { get; internal set; }
        /// <summary>Calls into the hub library.</summary>
        public long HubCalls { get; internal set; }
        /// <summary>The time the job took.</summary>
        public TimeSpan Duration { get; internal set; }
        /// <summary>Banks written and proven.</summary>
        public int Written { get; internal set; }
        /// <summary>Banks left alone since they already held the image, proven so.</summary>
        public int LeftAlone { get; internal set; }
        /// <summary>Banks written without an erase, since they read blank.</summary>
        public int ErasesLeftOut { get; internal set; }
        /// <summary>"default" or "thorough": the proof the banks got; "" when none.</summary>
        public string Proof { get; internal set; }
        /// <summary>The job's banks, in order.</summary>
        public IReadOnlyList<BankRecord> Banks { get; internal set; }
    }

    /// <summary>A job that did not end done and proven; <see cref="Report"/> says what it did.</summary>
    public class FlashException : Exception
    {
        /// <summary>Creates the exception for a job's report.</summary>
        public FlashException(FlashReport report) : base(report.Message)
        {
            Report = report;
        }

        /// <summary>How the job ended.</summary>
        public Outcome Outcome
        {
            get { return Report.Outcome; }
        }

        /// <summary>The step where it failed.</summary>
        public Step Step
        {
            get { return Report.Step; }
        }

        /// <summary>The bank of the failing step; null for none.</summary>
        public int? Bank
        {
            get { return Report.Bank; }
        }

        /// <summary>What the job did, bank by bank.</summary>
        public FlashReport Report { get; private set; }
    }
}
