// ManagedConductor on the simulator: the class's own sequence, the PD update with its progress
// delegate, texts outside ASCII both ways, and what the wrapper turns into .NET exceptions.

using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;

namespace Tolvar.Tests
{
    internal static class ConductorTests
    {
        private const int Bank = 0x10000;

        private static ManagedConductor Bound(List<string> console)
        {
            var conductor = new ManagedConductor();
            conductor.SetConsoleSink(line => { lock (console) console.Add(line); });
            Assert.True(conductor.LoadRTKLib(false), "LoadRTKLib");
            return conductor;
        }

        [Test]
        public static void the_conductor_lists_opens_erases_writes_and_reads_a_crc()
        {
            var console = new List<string>();
            ManagedConductor used;
            using (ManagedConductor conductor = Bound(console))
            {
                used = conductor;
                var ids = new[] { "mine", "mine", "mine", "mine" };
                var insts = new uint[] { 7, 7, 7, 7 };
                int devCount;
                Assert.True(conductor.SearchDevice(ids, insts, out devCount), "SearchDevice");
                Assert.Equal(3, devCount, "hubs listed, of any type");
                // List positions: the hub of another type, then the two selectable ones.
                Assert.Sequence(new[] { "mine", World.Variant1Id, World.Variant3Id, "mine" }, ids, "identifiers");
                Assert.Sequence(new uint[] { 7, World.Variant1Hub, World.Variant3Hub, 7 }, insts, "instances");
                Assert.Equal("Device count:3", console[0], "the console report");
                Assert.True(console.Contains("hwID:" + World.Variant1Id), "the identifier reaches the console whole");

                conductor.SetControlMethod(1);
                Assert.Equal(0, conductor.OpenDevice(World.Variant1Hub), "OpenDevice");
                Assert.True(conductor.EnterISP(), "EnterISP");
                conductor.SetDefaultValue();
                conductor.HWWriteProtectionDisable(0, 0);
                Assert.True(conductor.SWWriteProtection(false), "SWWriteProtection");
                Assert.True(conductor.BankErase(1), "BankErase");
                Assert.Equal(0xDE, conductor.ReadCRC(1, 0, 0, 1, 0xFF, 0xFF), "the CRC of an erased bank");
                byte[] page = World.Image(256, 11);
                Assert.True(conductor.WriteData(1, 0, 0, page), "WriteData");
                Assert.True(!conductor.WriteData(1, 1, 0, new byte[255]), "a short page is a failed write");
                Assert.Equal(World.Crc8(page), conductor.ReadCRC(1, 0, 0, 1, 0, 0xFF), "the page's CRC");
                conductor.Reset();
                Assert.Throws<ArgumentNullException>(() => conductor.WriteData(0, 0, 0, null), "no buffer");
            }
            int count;
            Assert.True(!new ManagedConductor().SearchDevice(null, null, out count), "Dispose released the hub library");
            Assert.Equal(0, count, "nothing listed");
            Assert.Throws<ObjectDisposedException>(() => used.EnterISP(), "a disposed conductor");
            used.Dispose();  // a second time does nothing
        }

        private static ManagedConductor PdHub(List<string> console)
        {
            ManagedConductor conductor = Bound(console);
            Assert.Equal(0, conductor.OpenDevice(World.Variant1Hub), "OpenDevice, for the closing reset");
            conductor.SetDeviceId(World.Variant1Hub);
            return conductor;
        }

        [Test]
        public static void a_pd_update_relays_its_progress_to_the_delegate()
        {
            var console = new List<string>();
            using (ManagedConductor conductor = PdHub(console))
            {
                string firmware = World.Firmware(0x0203, "pd-0203.bin");
                ushort version;
                Assert.True(conductor.GetPDVersion(true, firmware, out version), "the file's version");
                Assert.Equal((ushort)0x0203, version, "the file's version");
                var reports = new List<int>();
                Assert.Equal(0, conductor.UpdatePD(firmware, p => { lock (reports) reports.Add(p); }), "UpdatePD");
                Assert.Equal(0, reports.First(), "the first report");
                Assert.Equal(100, reports.Last(), "the last report");
                Assert.Sequence(reports.OrderBy(p => p), reports, "reports in order");
                Assert.Sequence(reports.Select(p => "callback to .net:" + p + "%"),
                                console.Where(l => l.StartsWith("callback")), "the relay's console lines");
                Assert.True(conductor.GetPDVersion(false, null, out version), "the running version");
                Assert.Equal((ushort)0x0203, version, "the device runs the new firmware");

                console.Clear();
                Assert.Equal(0, conductor.UpdatePD(firmware, null), "UpdatePD without a delegate");
                Assert.True(!console.Any(l => l.StartsWith("callback")), "no relay without a delegate");
            }
        }

        [Test]
        public static void the_progress_delegate_survives_collections_during_the_update()
        {
            var console = new List<string>();
            using (ManagedConductor conductor = PdHub(console))
            {
                string firmware = World.Firmware(0x0304, "pd-0304.bin");
                var reports = new List<int>();
                // Only the call holds the delegate and the wrapper's thunk around it: a
                // collection that freed them would leave the hub library calling freed code.
                int code = conductor.UpdatePD(firmware, p =>
                {
                    lock (reports) reports.Add(p);
                    for (int i = 0; i < 3; ++i)
                    {
                        GC.Collect();
                        GC.WaitForPendingFinalizers();
                    }
                });
                Assert.Equal(0, code, "UpdatePD");
                Assert.True(reports.Count > 2 && reports.Last() == 100, "every report arrived: " + string.Join(",", reports));

                var error = Assert.Throws<InvalidOperationException>(
                    () => conductor.UpdatePD(firmware, p => { throw new InvalidOperationException("gave up at " + p); }),
                    "an exception of the delegate");
                Assert.Equal("gave up at 0", error.Message, "thrown once the update ended");
                ushort version;
                Assert.True(conductor.GetPDVersion(false, null, out version) && version == 0x0304,
                            "the update ran to its end");
            }
        }

        [Test]
        public static void paths_and_texts_outside_ascii_reach_the_library_and_come_back()
        {
            var console = new List<string>();
            using (ManagedConductor conductor = PdHub(console))
            {
                string firmware = World.Firmware(0x0506, Path.Combine("pr\u00fcfung-\u6d4b\u8bd5-\U0001F600", "fw-\u00e9.bin"));
                ushort version;
                Assert.True(conductor.GetPDVersion(true, firmware, out version), "GetPDVersion of " + firmware);
                Assert.Equal((ushort)0x0506, version, "the file's version");
                Assert.Equal(0, conductor.UpdatePD(firmware, null), "UpdatePD of " + firmware);
                Assert.True(conductor.GetPDVersion(false, null, out version) && version == 0x0506, "the new firmware");
            }
            // A job's texts travel as UTF-8 both ways.
            var failed = Assert.Throws<FlashException>(
                () => Jobs.Flash(new FlashRequest { Image = new byte[0], ImageName = "\u56fa\u4ef6-\u00e9.bin", Variant = 1,
                                                    Device = "101" }),
                "an empty image");
            Assert.Equal(Outcome.BadInput, failed.Outcome, "outcome");
            Assert.True(failed.Message.Contains("'\u56fa\u4ef6-\u00e9.bin' is empty"), failed.Message);
        }

        [Test]
        public static void what_the_library_refuses_becomes_a_net_exception()
        {
            var conductor = new ManagedConductor();
            var error = Assert.Throws<ArgumentException>(() => conductor.SetHubLibraryPath("vendor/RhHubAPI.dll"),
                                                         "a relative hub library path");
            Assert.True(error.Message.Contains("must be named by its full path"), error.Message);
            string missing = Path.Combine(World.Scratch, "no-vendor", "RhHubAPI.dll");
            conductor.SetHubLibraryPath(missing);
            Assert.True(!conductor.LoadRTKLib(false), "no such hub library");
            Assert.True(conductor.HubLibraryLoadError.StartsWith(missing + ":"), conductor.HubLibraryLoadError);
            conductor.SetHubLibraryPath(null);
            Assert.True(ManagedConductor.LibraryVersion.Split('.').Length == 3, ManagedConductor.LibraryVersion);
        }
    }
}
