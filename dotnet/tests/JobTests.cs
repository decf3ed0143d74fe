// Tolvar.Jobs on the simulator: a flash and a verify with their events, a failed job as a
// FlashException with its report, requests the library refuses, and cancellation.

using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;

namespace Tolvar.Tests
{
    internal static class JobTests
    {
        private const int Bank = 0x10000;

        private static FlashRequest Request(byte[] image)
        {
            return new FlashRequest { Image = image, ImageName = "net.bin", Variant = 1, Device = "101",
                                      FlashSize = 1 << 20 };
        }

        [Test]
        public static void a_flash_and_a_verify_prove_every_bank_and_tell_each_step()
        {
            byte[] image = World.Image(Bank + 0x300, 3);
            FlashRequest request = Request(image);
            request.Offset = 0x20000;
            request.ModeMark = 0xF0000;
            var events = new List<JobEvent>();
            FlashReport report = Jobs.Flash(request, events.Add);
            Assert.True(report.Succeeded && report.Outcome == Outcome.Ok && report.Step == Step.None, report.Message);
            Assert.Equal("", report.Message, "message");
            Assert.Sequence(new[] { 2, 3 }, report.Banks.Select(b => b.Bank), "banks");
            Assert.True(report.Banks.All(b => b.Proven && b.Attempts == 1 && b.ProvenAtEnd == true), "proven");
            Assert.Equal(256, report.Banks[0].PagesWritten, "pages of the first bank");
            CheckRecord check = report.Banks[0].Checks[0];
            Assert.True(check.First == 0x20000 && check.Last == 0x2FFFF && check.Expected == check.Read, "its check");
            Assert.True(report.ModeMarkProven == true && report.ResetRequested, "mode mark and reset");
            Assert.Equal(World.Variant1Hub, report.HubInstance, "hub");
            Assert.True(report.Written == 2 && report.LeftAlone == 0 && report.Proof == "default", "written and proof");
            Assert.Sequence(new int?[] { 2, 3 }, events.Where(e => e.Kind == JobEventKind.BankProven).Select(e => e.Bank),
                            "bank-proven events");
            Assert.True(events.Any(e => e.Kind == JobEventKind.Progress && e.Done == e.Total), "progress to the end");
            Assert.True(events.Last().Text.StartsWith("Done: 2 bank(s) written and proven by CRC") &&
                        events.Last().Text.EndsWith(", mode mark proven; chip reset."), events.Last().Text);

            events.Clear();
            request.Protect = true;  // not used by a verify
            FlashReport verified = Jobs.Verify(request, events.Add);
            Assert.True(verified.Succeeded && verified.Banks.All(b => b.Proven), verified.Message);
            Assert.True(events.Any(e => e.Kind == JobEventKind.BankProven), "verify's events");
        }

        [Test]
        public static void a_failed_job_throws_flash_exception_with_its_report()
        {
            byte[] image = World.Image(Bank, 9);
            Jobs.Flash(Request(image));
            byte[] other = (byte[])image.Clone();
            other[0x1234] ^= 0x01;
            var error = Assert.Throws<FlashException>(() => Jobs.Verify(Request(other)), "a flash that differs");
            Assert.Equal(Outcome.DeviceFault, error.Outcome, "outcome");
            Assert.Equal(Step.Verify, error.Step, "step");
            Assert.Equal((int?)0, error.Bank, "bank");
            Assert.True(error.Message.StartsWith("1 of 1 bank(s) do not hold the image (first: bank 0"), error.Message);
            Assert.True(!error.Report.Succeeded && !error.Report.Banks[0].Proven, "the report of the bank");

            var cases = new[]
            {
                Tuple.Create<Action<FlashRequest>, Outcome, Step>(r => r.Variant = 7, Outcome.BadInput, Step.Input),
                Tuple.Create<Action<FlashRequest>, Outcome, Step>(r => r.Variant = 2, Outcome.BadInput, Step.Input),
                Tuple.Create<Action<FlashRequest>, Outcome, Step>(r => r.Device = "id:NO-SUCH-BOARD", Outcome.NoDevice,
                                                                  Step.Select),
                Tuple.Create<Action<FlashRequest>, Outcome, Step>(r => r.Device = null, Outcome.BadInput, Step.Select),
            };
            foreach (var c in cases)
            {
                FlashRequest request = Request(image);
                c.Item1(request);
                var refused = Assert.Throws<FlashException>(() => Jobs.Flash(request), "a request the job refuses");
                Assert.Equal(c.Item2, refused.Outcome, refused.Message);
                Assert.Equal(c.Item3, refused.Step, refused.Message);
            }
        }

        [Test]
        public static void a_value_that_is_no_value_of_its_kind_is_refused_before_the_job()
        {
            var cases = new[]
            {
                Tuple.Create<Action<FlashRequest>, string>(r => r.ModeMark = -2, "request->mode_mark -2 is neither"),
                Tuple.Create<Action<FlashRequest>, string>(r => r.PinShare = -7, "request->pin_share -7 is neither"),
                Tuple.Create<Action<FlashRequest>, string>(r => r.Speed = 300, "request->speed 300 is not"),
                Tuple.Create<Action<FlashRequest>, string>(r => r.Device = "id:", "request->device_text is empty"),
                Tuple.Create<Action<FlashRequest>, string>(r => r.Device = "hub-1", "Device 'hub-1' is neither"),
                Tuple.Create<Action<FlashRequest>, string>(r => r.Image = null, "the request has no image"),
            };
            foreach (var c in cases)
            {
                FlashRequest request = Request(World.Image(256, 1));
                c.Item1(request);
                bool ran = false;
                var error = Assert.Throws<ArgumentException>(() => Jobs.Verify(request, e => ran = true), c.Item2);
                Assert.True(error.Message.Contains(c.Item2), error.Message);
                Assert.True(!ran, "no event: the job did not start");
            }
            Assert.Throws<ArgumentOutOfRangeException>(() => Jobs.Flash(new FlashRequest { Image = new byte[1], Offset = -1 }),
                                                       "a negative offset");
            Assert.Throws<ArgumentNullException>(() => Jobs.Flash(null), "no request");
        }

        [Test]
        public static void cancellation_stops_the_job_between_pages()
        {
            byte[] image = World.Image(2 * Bank, 5);
            using (var cancel = new CancellationTokenSource())
            {
                var stopped = Assert.Throws<OperationCanceledException>(
                    () => Jobs.Flash(Request(image), e =>
                    {
                        if (e.Kind == JobEventKind.Progress && e.Done >= 0x2000) cancel.Cancel();
                    }, cancel.Token),
                    "a cancelled flash");
                Assert.Equal(cancel.Token, stopped.CancellationToken, "the token");
                var failed = (FlashException)stopped.InnerException;
                Assert.Equal(Outcome.Interrupted, failed.Outcome, "outcome");
                Assert.True(failed.Message.StartsWith("interrupted while writing bank 0"), failed.Message);
                Assert.True(!failed.Report.ResetRequested, "no reset after a stop");

                bool ran = false;
                Assert.Throws<OperationCanceledException>(() => Jobs.Flash(Request(image), e => ran = true, cancel.Token),
                                                          "a token cancelled before the job");
                Assert.True(!ran, "the job did not start");
            }

            var thrown = Assert.Throws<InvalidOperationException>(
                () => Jobs.Flash(Request(image), e =>
                {
                    if (e.Kind == JobEventKind.Progress) throw new InvalidOperationException("the host gave up");
                }),
                "an exception of the event delegate");
            Assert.Equal("the host gave up", thrown.Message, "thrown once the job stopped");

            FlashRequest again = Request(image);
            again.SkipMatching = true;
            Assert.True(Jobs.Flash(again).Succeeded, "the job done after the stops");
        }
    }
}
