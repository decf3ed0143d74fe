// A small test runner: every public static method marked [Test] in this assembly runs once, in
// the order of its class and line; the last line reads "N passed, N failed".

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.CompilerServices;

namespace Tolvar.Tests
{
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class TestAttribute : Attribute
    {
        public TestAttribute([CallerLineNumber] int line = 0)
        {
            Line = line;
        }

        public int Line { get; private set; }
    }

    internal sealed class AssertionFailed : Exception
    {
        public AssertionFailed(string message) : base(message)
        {
        }
    }

    internal static class Assert
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new AssertionFailed(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
            {
                throw new AssertionFailed(what + ": expected <" + expected + ">, got <" + actual + ">");
            }
        }

        public static void Sequence<T>(IEnumerable<T> expected, IEnumerable<T> actual, string what)
        {
            if (!expected.SequenceEqual(actual))
            {
                throw new AssertionFailed(what + ": expected [" + string.Join(", ", expected) + "], got [" +
                                          string.Join(", ", actual) + "]");
            }
        }

        public static T Throws<T>(Action action, string what) where T : Exception
        {
            try
            {
                action();
            }
            catch (T expected)
            {
                return expected;
            }
            catch (Exception other)
            {
                throw new AssertionFailed(what + ": expected " + typeof(T).Name + ", got " + other);
            }
            throw new AssertionFailed(what + ": expected " + typeof(T).Name + ", nothing was thrown");
        }
    }

    /// <summary>The test world CTest prepares: the simulator's hubs, its tools, a scratch folder.</summary>
    internal static class World
    {
        public const uint Variant1Hub = 101;
        public const uint Variant3Hub = 301;
        public const string Variant1Id = "USB\\VID_FFFF&PID_5411\\TOLVAR-NET-1-\u00e9";
        public const string Variant3Id = "USB\\VID_FFFF&PID_5411\\TOLVAR-NET-3";

        public static string Scratch
        {
            get { return Setting("TOLVAR_TEST_SCRATCH"); }
        }

        public static string Setting(string name)
        {
            string value = Environment.GetEnvironmentVariable(name);
            if (string.IsNullOrEmpty(value)) throw new AssertionFailed(name + " is not set (CTest sets it)");
            return value;
        }

        /// <summary>Writes a PD firmware file of <paramref name="version"/> with the simulator's
        /// own tool.</summary>
        public static string Firmware(ushort version, string name)
        {
            string path = Path.Combine(Scratch, name);
            Directory.CreateDirectory(Path.GetDirectoryName(path));
            var start = new ProcessStartInfo(Setting("TOLVAR_TEST_MKFW"),
                                             "--version 0x" + version.ToString("X4") + " --size 2048 --force -o \"" +
                                             path + "\"")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            using (Process tool = Process.Start(start))
            {
                string output = tool.StandardOutput.ReadToEnd() + tool.StandardError.ReadToEnd();
                tool.WaitForExit();
                Assert.Equal(0, tool.ExitCode, "rhhub-mkfw: " + output);
            }
            return path;
        }

        public static byte[] Image(int size, int seed)
        {
            var bytes = new byte[size];
            for (int i = 0; i < size; ++i) bytes[i] = (byte)(i * 7 + seed + (i >> 8));
            return bytes;
        }

        /// <summary>CRC-8 as the chip computes it: polynomial 0x07, initial value 0.</summary>
        public static int Crc8(IEnumerable<byte> data)
        {
            int crc = 0;
            foreach (byte b in data)
            {
                crc ^= b;
                for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) != 0 ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
            }
            return crc;
        }
    }

    internal static class Runner
    {
        private static int Main(string[] args)
        {
            // A run starts from a fresh simulator state and fresh files.
            if (Directory.Exists(World.Scratch)) Directory.Delete(World.Scratch, true);
            Directory.CreateDirectory(World.Scratch);
            var tests = typeof(Runner).Assembly.GetTypes()
                .SelectMany(t => t.GetMethods(BindingFlags.Public | BindingFlags.Static))
                .Select(m => new { Method = m, Test = m.GetCustomAttribute<TestAttribute>() })
                .Where(t => t.Test != null && (args.Length == 0 || args.Any(a => t.Method.Name.Contains(a))))
                .OrderBy(t => t.Method.DeclaringType.Name).ThenBy(t => t.Test.Line)
                .ToList();
            int passed = 0;
            int failed = 0;
            foreach (var test in tests)
            {
                string name = test.Method.DeclaringType.Name + "." + test.Method.Name;
                try
                {
                    test.Method.Invoke(null, null);
                    ++passed;
                    Console.WriteLine("PASS " + name);
                }
                catch (TargetInvocationException thrown)
                {
                    ++failed;
                    Exception error = thrown.InnerException;
                    Console.WriteLine("FAIL " + name + ": " +
                                      (error is AssertionFailed ? error.Message + "\n" + error.StackTrace : error.ToString()));
                }
            }
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 && passed > 0 ? 0 : 1;
        }
    }
}
