// The assembly's declarations of the C structs against the C compiler's layout of
// capi/tolvar.h, as tests/e2e/layout/struct_layout.c prints it.

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Tolvar.Tests
{
    internal static class LayoutTests
    {
        private static readonly Dictionary<string, Type> Declared = new Dictionary<string, Type>
        {
            { "tolvar_flash_request", typeof(NativeMethods.FlashRequest) },
            { "tolvar_event", typeof(NativeMethods.Event) },
            { "tolvar_check", typeof(NativeMethods.Check) },
            { "tolvar_bank_report", typeof(NativeMethods.BankReport) },
            { "tolvar_flash_report", typeof(NativeMethods.FlashReport) },
            { "tolvar_image_segment", typeof(NativeMethods.ImageSegment) },
            { "tolvar_image", typeof(NativeMethods.Image) },
        };

        [Test]
        public static void the_native_structs_are_laid_out_as_the_c_compiler_lays_them_out()
        {
            var start = new ProcessStartInfo(World.Setting("TOLVAR_TEST_LAYOUT"))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            var compiled = new Dictionary<string, List<string[]>>();
            using (Process helper = Process.Start(start))
            {
                string line;
                while ((line = helper.StandardOutput.ReadLine()) != null)
                {
                    string[] parts = line.Split(' ');
                    if (!compiled.ContainsKey(parts[0])) compiled[parts[0]] = new List<string[]>();
                    compiled[parts[0]].Add(parts);
                }
                helper.WaitForExit();
            }
            Assert.Sequence(Declared.Keys.OrderBy(k => k), compiled.Keys.OrderBy(k => k), "structs");
            foreach (var entry in compiled)
            {
                Type type = Declared[entry.Key];
                var fields = new List<string>();
                foreach (string[] f in entry.Value)
                {
                    int offset = int.Parse(f[2]);
                    int size = int.Parse(f[3]);
                    if (f[1] == "-")
                    {
                        Assert.Equal(size, Marshal.SizeOf(type), entry.Key + " size");
                        continue;
                    }
                    // The array of checks is declared as four fields.
                    string name = f[1] == "checks" ? "checks0" : f[1];
                    fields.Add(name);
                    Assert.Equal(offset, (int)Marshal.OffsetOf(type, name), entry.Key + "." + f[1] + " offset");
                    FieldInfo field = type.GetField(name);
                    int declaredSize = Marshal.SizeOf(field.FieldType) * (f[1] == "checks" ? 4 : 1);
                    Assert.Equal(size, declaredSize, entry.Key + "." + f[1] + " size");
                }
                var declaredFields = type.GetFields().Select(x => x.Name).Where(n => !n.StartsWith("checks") || n == "checks0");
                Assert.Sequence(fields.OrderBy(n => n), declaredFields.OrderBy(n => n), entry.Key + " fields");
            }
        }
    }
}
