// A managed client of the shipped library, declaring and calling its functions by name as the
// application does, on devices emulated in this process. Exits 0 when every check holds.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;

static class IOKitExt
{
    const string Library = "iokitext";

    // The device reference and the returned text stay IntPtr: a string result would make the
    // runtime free memory that belongs to the library.
    [DllImport(Library)] public static extern int IOKitExtEnumDeviceBegin(int vendorId, int productId);
    [DllImport(Library)] public static extern IntPtr IOKitExtEnumDeviceGetNext(int token);
    [DllImport(Library)] public static extern void IOKitExtEnumItemRelease(IntPtr device);
    [DllImport(Library)] public static extern void IOKitExtEnumDeviceCleanup(int token);
    [DllImport(Library)] public static extern IntPtr IOKitExtEnumGetInfo(IntPtr device);
    [DllImport(Library)]
    public static extern int IOKitExtSend(IntPtr device, [In] byte[] block, uint length);
    [DllImport(Library)]
    public static extern int IOKitExtSendAndRead(IntPtr device, [In] byte[] request,
                                                 uint requestLength, [Out] byte[] answer,
                                                 uint answerSize);

    // In the library, but not among its exports: the application must not reach it.
    [DllImport(Library)] public static extern void IOKitExtCharsResultFree(IntPtr text);
}

static class Emulation
{
    const string Library = "iokitext_emulation";

    [DllImport(Library)] public static extern int EmulationStart();
    [DllImport(Library)] public static extern int EmulationPlug(string kind, int vendor, int product);
    [DllImport(Library)] public static extern int EmulationWriteCount(int device);
    [DllImport(Library)]
    public static extern int EmulationWrittenBytes(int device, int index, [Out] byte[] buffer,
                                                   int size);
    [DllImport(Library)] public static extern int EmulationOpenDescriptors(int device);

    public static byte[] Write(int device, int index)
    {
        int length = EmulationWrittenBytes(device, index, null, 0);
        if (length < 0) return null;
        var bytes = new byte[length];
        EmulationWrittenBytes(device, index, bytes, length);
        return bytes;
    }
}

static class Client
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        failures++;
        Console.Error.WriteLine("FAIL: " + what);
    }

    static void Equal<T>(T expected, T actual, string what)
    {
        Check(EqualityComparer<T>.Default.Equals(expected, actual),
              what + ": expected " + expected + ", got " + actual);
    }

    static string Describe(IntPtr device)
    {
        IntPtr text = IOKitExt.IOKitExtEnumGetInfo(device);
        return text == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(text);
    }

    // The references of one enumeration, in order; the enumeration stays open.
    static List<IntPtr> Drain(int token)
    {
        var devices = new List<IntPtr>();
        IntPtr device;
        while ((device = IOKitExt.IOKitExtEnumDeviceGetNext(token)) != IntPtr.Zero) devices.Add(device);
        return devices;
    }

    static List<string> DescriptionsOf(int vendor, int product)
    {
        int token = IOKitExt.IOKitExtEnumDeviceBegin(vendor, product);
        List<IntPtr> devices = Drain(token);
        Equal(IntPtr.Zero, IOKitExt.IOKitExtEnumDeviceGetNext(token),
              "an ended enumeration yields nothing more");
        IOKitExt.IOKitExtEnumDeviceCleanup(token);
        var texts = devices.Select(Describe).ToList();
        foreach (IntPtr device in devices) IOKitExt.IOKitExtEnumItemRelease(device);
        return texts;
    }

    static IntPtr Only(int vendor, int product, out int token)
    {
        token = IOKitExt.IOKitExtEnumDeviceBegin(vendor, product);
        List<IntPtr> devices = Drain(token);
        Equal(1, devices.Count, string.Format("devices matching {0:x}/{1:x}", vendor, product));
        return devices.Count == 0 ? IntPtr.Zero : devices[0];
    }

    static byte[] Pattern(int size, int seed)
    {
        var bytes = new byte[size];
        for (int i = 0; i < size; i++) bytes[i] = (byte)(seed + i * 7);
        return bytes;
    }

    static void Enumerates()
    {
        var all = new[] { "VID;4d8;PID;ab;", "VID;4d8;PID;ac;", "VID;4d8;PID;2;", "VID;4d8;PID;3;",
                          "VID;4d8;PID;4;", "VID;1234;PID;1;" };
        var cases = new[] {
            new { Vendor = 0x04d8, Product = 0, Expected = all.Take(5) },
            new { Vendor = 0x04d8, Product = 0x00ab, Expected = all.Take(1) },
            new { Vendor = 0, Product = 0x0001, Expected = all.Skip(5) },
            new { Vendor = 0, Product = 0, Expected = all.AsEnumerable() },
            new { Vendor = -1, Product = 65536, Expected = all.AsEnumerable() },
            new { Vendor = 0x04d8, Product = 0x9999, Expected = Enumerable.Empty<string>() },
        };
        foreach (var c in cases) {
            var got = DescriptionsOf(c.Vendor, c.Product);
            Check(got.SequenceEqual(c.Expected),
                  string.Format("devices of {0:x}/{1:x}: [{2}]", c.Vendor, c.Product,
                                string.Join(" ", got)));
        }

        int first = IOKitExt.IOKitExtEnumDeviceBegin(0, 0);
        int second = IOKitExt.IOKitExtEnumDeviceBegin(0, 0);
        Equal(first + 1, second, "tokens count up");
        IOKitExt.IOKitExtEnumDeviceCleanup(first);
        Equal(IntPtr.Zero, IOKitExt.IOKitExtEnumDeviceGetNext(first), "an ended token yields nothing");
        IntPtr kept = IOKitExt.IOKitExtEnumDeviceGetNext(second);
        IOKitExt.IOKitExtEnumDeviceCleanup(second);
        IOKitExt.IOKitExtEnumDeviceCleanup(second);
        Equal("VID;4d8;PID;ab;", Describe(kept), "a reference outlives its enumeration");
        IOKitExt.IOKitExtEnumItemRelease(kept);
        Equal(IntPtr.Zero, IOKitExt.IOKitExtEnumDeviceGetNext(second + 1000), "an unissued token");
    }

    static void Exchanges(int echo)
    {
        int token;
        IntPtr device = Only(0x04d8, 0x00ab, out token);
        IOKitExt.IOKitExtEnumDeviceCleanup(token);
        if (device == IntPtr.Zero) return;

        var sizes = new[] { new { Request = 1, Answer = 64, Read = 1 },
                            new { Request = 100, Answer = 256, Read = 100 },
                            new { Request = 600, Answer = 600, Read = 600 },
                            new { Request = 64, Answer = 16, Read = 16 } };
        int seed = 1;
        foreach (var s in sizes) {
            byte[] request = Pattern(s.Request, seed++);
            var answer = new byte[s.Answer + 8];
            int got = IOKitExt.IOKitExtSendAndRead(device, request, (uint)request.Length, answer,
                                                   (uint)s.Answer);
            Equal(s.Read, got, "answer bytes for a request of " + s.Request);
            if (got > 0) {
                Check(answer.Take(got).SequenceEqual(request.Take(got)),
                      "the answer is the request, for " + s.Request);
            }
            Check(answer.Skip(s.Answer).All(b => b == 0), "nothing lands past the answer buffer");
            // An answer cut short leaves the rest of the echo queued: drain it.
            if (s.Read < s.Request) {
                var rest = new byte[s.Request];
                IOKitExt.IOKitExtSendAndRead(device, null, 0, rest, (uint)rest.Length);
            }
        }
        Equal(0, Emulation.EmulationOpenDescriptors(echo), "the echo device is closed after use");
        IOKitExt.IOKitExtEnumItemRelease(device);
    }

    static void Sends(int silent)
    {
        int token;
        IntPtr device = Only(0x04d8, 0x0002, out token);
        IOKitExt.IOKitExtEnumDeviceCleanup(token);
        if (device == IntPtr.Zero) return;

        byte[] block = Pattern(3000, 3);
        Equal(0, IOKitExt.IOKitExtSend(device, block, (uint)block.Length), "sending 3000 bytes");
        Equal(3, Emulation.EmulationWriteCount(silent), "pieces of a 3000-byte block");
        var pieces = Enumerable.Range(0, 3).Select(i => Emulation.Write(silent, i) ?? new byte[0]).ToList();
        Check(pieces.Select(p => p.Length).SequenceEqual(new[] { 1024, 1024, 952 }),
              "piece sizes: " + string.Join(" ", pieces.Select(p => p.Length)));
        Check(pieces.SelectMany(p => p).SequenceEqual(block), "the pieces make up the block");

        Equal(0, IOKitExt.IOKitExtSend(device, new byte[0], 0), "sending nothing");
        Equal(3, Emulation.EmulationWriteCount(silent), "an empty block writes nothing");

        byte[] request = Pattern(5, 9);
        var answer = new byte[32];
        Equal(-3, IOKitExt.IOKitExtSendAndRead(device, request, (uint)request.Length, answer,
                                               (uint)answer.Length),
              "a device that never answers");
        Check(request.SequenceEqual(Emulation.Write(silent, 3) ?? new byte[0]),
              "the unanswered request still went out");
        Equal(0, Emulation.EmulationOpenDescriptors(silent), "the silent device is closed after use");
        IOKitExt.IOKitExtEnumItemRelease(device);
    }

    static void Failures()
    {
        var answer = new byte[16];
        var one = new byte[] { 1 };
        Equal(IntPtr.Zero, IOKitExt.IOKitExtEnumGetInfo(IntPtr.Zero), "description of a null device");
        Equal(-2, IOKitExt.IOKitExtSend(IntPtr.Zero, one, 1), "sending to a null device");
        Equal(-1, IOKitExt.IOKitExtSendAndRead(IntPtr.Zero, one, 1, answer, 16),
              "an exchange with a null device");
        IOKitExt.IOKitExtEnumItemRelease(IntPtr.Zero);

        var cases = new[] { new { Product = 0x0003, What = "a stalled out pipe", Send = -2, Exchange = -2 },
                            new { Product = 0x0004, What = "no bulk-in pipe", Send = -2, Exchange = -1 } };
        foreach (var c in cases) {
            int token;
            IntPtr device = Only(0x04d8, c.Product, out token);
            if (device == IntPtr.Zero) continue;
            Equal(c.Send, IOKitExt.IOKitExtSend(device, one, 1), "send with " + c.What);
            Equal(c.Exchange, IOKitExt.IOKitExtSendAndRead(device, one, 1, answer, 16),
                  "exchange with " + c.What);
            IOKitExt.IOKitExtEnumItemRelease(device);
            IOKitExt.IOKitExtEnumDeviceCleanup(token);
        }

        bool reached = true;
        try {
            IOKitExt.IOKitExtCharsResultFree(IntPtr.Zero);
        } catch (EntryPointNotFoundException) {
            reached = false;
        }
        Check(!reached, "IOKitExtCharsResultFree is reachable by name");
    }

    // The application calls from whatever threads it uses.
    static void FromThreads()
    {
        var seen = new List<string>[4];
        var threads = Enumerable.Range(0, seen.Length).Select(i => new Thread(() => {
            var texts = new List<string>();
            for (int round = 0; round < 20; round++) texts.AddRange(DescriptionsOf(0x04d8, 0));
            seen[i] = texts;
        })).ToList();
        threads.ForEach(t => t.Start());
        threads.ForEach(t => t.Join());
        foreach (var texts in seen) {
            Equal(100, texts.Count, "descriptions seen by one thread");
            Equal(20, texts.Count(t => t == "VID;4d8;PID;ab;"), "one device's descriptions");
        }
    }

    static int Main()
    {
        if (Emulation.EmulationStart() != 0) {
            Console.Error.WriteLine("FAIL: no emulation");
            return 1;
        }
        int echo = Emulation.EmulationPlug("echo", 0x04d8, 0x00ab);
        Emulation.EmulationPlug("echo", 0x04d8, 0x00ac);
        int silent = Emulation.EmulationPlug("silent", 0x04d8, 0x0002);
        Emulation.EmulationPlug("stalled", 0x04d8, 0x0003);
        Emulation.EmulationPlug("outonly", 0x04d8, 0x0004);
        Emulation.EmulationPlug("echo", 0x1234, 0x0001);
        Equal(0, IOKitExt.IOKitExtEnumDeviceBegin(0x9999, 0x9999), "the first token");

        Enumerates();
        Exchanges(echo);
        Sends(silent);
        Failures();
        FromThreads();

        Console.WriteLine(failures == 0 ? "managed client: all checks passed"
                                        : "managed client: " + failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
