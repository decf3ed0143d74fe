// Firmware packages, their keys and signatures, the PD update guards and the job history,
// through the built tool.

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>

#include "Harness.h"

namespace Tolvar::cli::e2e {

namespace {

// The bytes come back as they are on disk, with no newline translation. A file that cannot be
// opened gives an empty string, the same as an empty file, so whether a file is there at all has
// to be asked with exists().
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file, or creates it if its folder exists. The stream is a temporary that
// closes at the end of the statement, so the bytes are written out before the next tool run reads
// them.
void overwrite(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Fixture for the tests below. SetUp leaves an image and a PD firmware file in the test's folder,
// and the helpers build on each other: create() makes the folder pkg, keygen() a key pair, sign()
// needs both, and trust() copies the public half to where the tool looks for trusted keys.
class Packages : public E2e {
protected:
    /// Runs `command` with sh in the test's folder: its exit code, and stdout and stderr as one.
    Outcome shell(const std::string& command) const {
        Outcome outcome;
        // The braces make one group of the command, so that 2>&1 covers each part of a chain such
        // as `a && b` and not just the last, and nothing runs if the cd fails. The folder stands
        // in single quotes, so its path must not hold one.
        FILE* pipe = ::popen(("cd '" + dir_.string() + "' && { " + command + "; } 2>&1").c_str(), "r");
        if (!pipe) return outcome;
        char buffer[4096];
        // fread returns how many bytes it got, and append takes exactly that many, so zero bytes
        // in the output survive. A count of 0 means the command has closed its output, and the
        // loop ends.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.out.append(buffer, n);
        const int status = ::pclose(pipe);
        // A shell ended by a signal has no exit code. It is given -1, which no normal exit can
        // produce, so a test expecting 0 fails.
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

    // The base class is set up first, because the steps after it use what the test inherits from
    // it: dir_, configure(), file() and firmware().
    void SetUp() override {
        E2e::SetUp();
        // The simulator's log shows whether the hub library was ever initialised.
        configure({{"log", (dir_ / "sim.log").string()}});
        // 100000 bytes fill the first 64 KiB bank and 34464 bytes of a second, which is why the
        // tests below expect two banks. Calling codeLike(100000, 4) again gives the same bytes,
        // and the tests compare the flash with them.
        file("fw.bin", codeLike(100000, 4));
        pd_ = firmware("pd.bin", 0x0203);
    }

    /// A package of fw.bin and pd.bin for a variant 2 board, made without the hub library.
    void create(const std::vector<std::string>& more = {}) {
        // `more` is added at the end, so it adds to these arguments. A further --match becomes a
        // second pattern beside the one here and does not replace it; a test that wants only its
        // own pattern must edit the manifest afterwards.
        std::vector<std::string> args = {"package", "create", "pkg", "--name", "board-c", "--firmware-version", "2.1.0",
                                         "--image", "fw.bin", "--variant", "2", "--pin-share", "0x101C", "--gpo-value",
                                         "0x1041", "--match", "USB\\VID_FFFF&PID_5411\\*", "--flash-size", "1M",
                                         "--pd", "pd.bin", "--pd-version", "0x0203"};
        args.insert(args.end(), more.begin(), more.end());
        const Outcome run = tolvar(args, false);
        // An ASSERT in a helper leaves the helper, not the test that called it. The failure is
        // recorded, but the test runs on, and later failures may merely follow from this one.
        ASSERT_EQ(run.code, 0) << run.err;
    }
    // Leaves NAME.key, the secret half, and NAME.pub, the public half, in the test's folder.
    void keygen(const std::string& name) { ASSERT_EQ(tolvar({"package", "keygen", name}).code, 0); }
    // Signs pkg as it stands at this moment. An edit to manifest.json afterwards breaks the
    // signature, so a test that edits the manifest and still wants it accepted has to sign again.
    void sign(const std::string& key) {
        const Outcome run = tolvar({"package", "sign", "pkg", "--key", key});
        ASSERT_EQ(run.code, 0) << run.err;
    }
    std::filesystem::path trustedKeys() const { return dir_ / "config" / "tolvar" / "trusted-keys"; }
    // `pub` must be a plain file name in the test's folder, since it names the copy as well.
    // copy_file throws if the target exists, so one test can trust a given name just once.
    void trust(const std::string& pub) {
        std::filesystem::create_directories(trustedKeys());
        std::filesystem::copy_file(dir_ / pub, trustedKeys() / pub);
    }
    // Rests on the log path set in SetUp: the answer means something only while the simulator's
    // configuration still names sim.log. The file is not removed between runs, so one use anywhere
    // earlier in the test makes this true for the rest of it.
    bool hubLibraryUsed() const { return std::filesystem::exists(dir_ / "sim.log"); }

    // What firmware() returned for pd.bin, ready to be passed to `pd update`. The file holds
    // version 0x0203, the middle one of the three the tests use: 0x0100 is older and 0x0300 newer.
    std::string pd_;
};

}  // namespace

// One package goes through its states in order: unsigned and refused, signed by a key not yet
// trusted and refused, trusted and accepted, then signed by a second, untrusted key and refused
// again.
TEST_F(Packages, a_package_is_created_signed_trusted_and_checked) {
    // Without --pd-version the hub library reads the version from the file.
    // Each --match takes one pattern, wherever it stands.
    const Outcome created = tolvar({"package", "create", "--match", "*PID_5411*", "pkg", "--name", "board-c",
                                    "--firmware-version", "2.1.0", "--image", "fw.bin", "--variant", "1", "--mode-mark",
                                    "0xF0000", "--flash-size", "1M", "--protect", "--pd", "pd.bin", "--gpio", "2",
                                    "--match", "*TOLVAR*"});
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.out, "Wrote fw.bin (97.7 KiB), pd.bin (PD firmware 0x0203) and manifest.json into pkg\n"
                           "Created package board-c 2.1.0 in pkg, unsigned: sign it with 'tolvar package sign pkg "
                           "--key NAME.key'\n");
    const nlohmann::json manifest = nlohmann::json::parse(contents(dir_ / "pkg/manifest.json"));
    EXPECT_EQ(manifest["pd"]["version"], "0x0203");
    // The address was given as 0xF0000; the manifest holds it padded to six hex digits.
    EXPECT_EQ(manifest["image"]["mode_mark"], "0x0F0000");
    EXPECT_EQ(contents(dir_ / "pkg/fw.bin"), contents(dir_ / "fw.bin"));

    const Outcome keygen = tolvar({"package", "keygen", "keys/line-3"});
    ASSERT_EQ(keygen.code, 0) << keygen.err;
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "keys/line-3.key").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions. 0600 lets the
    // owner read and write and gives the group and others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string secret = contents(dir_ / "keys/line-3.key");
    // The marker with its trailing space is 15 characters long, so the cut starts right behind it
    // and takes the 64 characters of the secret. Neither output stream of keygen may contain them.
    const std::string seed = secret.substr(secret.find("ed25519-secret ") + 15, 64);
    EXPECT_EQ((keygen.out + keygen.err).find(seed), std::string::npos) << "the secret was shown";

    const Outcome notSigned = tolvar({"package", "check", "pkg"});
    EXPECT_EQ(notSigned.code, 2);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The tests use this form where the rest of a message varies or does not matter.
    EXPECT_EQ(notSigned.err.rfind("tolvar: package 'pkg' refused: manifest.json is not signed", 0), 0u) << notSigned.err;
    EXPECT_EQ(tolvar({"package", "check", "pkg", "--allow-unsigned"}).code, 0);

    const Outcome signedNow = tolvar({"package", "sign", "pkg", "--key", "keys/line-3.key"});
    ASSERT_EQ(signedNow.code, 0) << signedNow.err;
    // The key named by --trust is enough for this one run. Nothing is added to the trust store by
    // it, which is why the plain check right after is still refused.
    const std::string id = tolvar({"--json", "package", "check", "pkg", "--trust", "keys/line-3.pub"}).json()["package"]["key_id"];
    EXPECT_EQ(signedNow.out, "Signed package board-c 2.1.0 in pkg with key " + id + ": manifest.json.sig written\n");
    EXPECT_EQ(tolvar({"package", "check", "pkg"}).code, 2);  // not trusted yet

    // Done by hand, not with trust(), because the key lies in the subfolder keys: trust() would
    // use that path for the copy too and aim at a keys folder inside the store, which does not
    // exist.
    std::filesystem::create_directories(trustedKeys());
    std::filesystem::copy_file(dir_ / "keys/line-3.pub", trustedKeys() / "line-3.pub");
    const Outcome checked = tolvar({"package", "check", "pkg"});
    ASSERT_EQ(checked.code, 0) << checked.err;
    const std::string sha = manifest["image"]["sha256"];
    // The figures follow from the 100000 bytes of the image: divided by 1024 they are 97.7 KiB,
    // and from address 0 the last byte is at 99999, or 0x01869F. That lies past 0x00FFFF, the end
    // of bank 0, hence banks 0 to 1. Hashes and paths are put together at run time.
    EXPECT_EQ(checked.out,
              "Package board-c 2.1.0\n"
              "  signed by key " + id + " (" + (trustedKeys() / "line-3.pub").string() + ")\n"
              "  for hubs whose identifier matches *PID_5411*, *TOLVAR*\n"
              "  chip: variant 1, 1 MiB flash, 3-byte addresses, I2C speed 0\n"
              "  image fw.bin: 97.7 KiB at 0x000000-0x01869F (banks 0 to 1), SHA-256 " + sha.substr(0, 16) + "... proven\n"
              "  every bank proven by its CRC (the default proof)\n"
              "  then: mode mark 0xAA 0x55 at 0x0F0000, software write protection on, chip reset\n"
              "  then the PD firmware pd.bin: version 0x0203, GPIO 2 held low, SHA-256 " +
                  manifest["pd"]["sha256"].get<std::string>().substr(0, 16) +
                  "... proven; skipped where the device runs 0x0203 already, refused where it runs a newer one\n"
              "Checked: signature, schema and checksums hold; nothing was touched.\n");
    const nlohmann::json doc = tolvar({"package", "check", "pkg", "--json"}).json();
    EXPECT_EQ(doc["package"]["signed"], true);
    EXPECT_EQ(doc["package"]["chip"]["variant"], 1);
    EXPECT_EQ(doc["package"]["image"]["size"], 100000);
    EXPECT_EQ(doc["package"]["pd"]["gpio"], 2);

    // Signed again with another key, which replaces the signature.
    ASSERT_EQ(tolvar({"package", "keygen", "other"}).code, 0);
    // The new signature is a valid one, but other.pub was never put into the trust store. The
    // check below therefore goes back to exit code 2, although line-3.pub is still trusted.
    const Outcome again = tolvar({"package", "sign", "pkg", "--key", "other.key"});
    EXPECT_NE(again.out.find("The signature by key " + id + " is replaced."), std::string::npos) << again.out;
    EXPECT_EQ(tolvar({"package", "check", "pkg"}).code, 2);
}

namespace {

// One way to spoil a good package. The test applies `damage`, runs the command with `more` added,
// and compares just the beginning of the error with `message`, because what follows may be a hash,
// a key id or a path that differs from run to run.
struct Refusal {
    const char* name;
    std::function<void(const std::filesystem::path& pkg)> damage;  // done to the signed, trusted package
    std::vector<std::string> more;                                 // further arguments of check
    const char* message;                                           // after "tolvar: package 'pkg' refused: "
};

// GoogleTest finds this by its name and parameter type and uses it to print a parameter. Without
// it a failing case would be shown as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Changes the first occurrence only. `from` must be written exactly as in the file, with the space
// after the colon. If it is not found, replace() throws std::out_of_range, so the test fails and
// does not go on with an unedited manifest.
void editManifest(const std::filesystem::path& pkg, const std::string& from, const std::string& to) {
    std::string text = contents(pkg / "manifest.json");
    text.replace(text.find(from), from.size(), to);
    overwrite(pkg / "manifest.json", text);
}

// The rows also pin which check comes first. An edited manifest with its signature still beside it
// is reported as a signature that does not verify, even under --allow-unsigned: that option
// excuses a missing signature, not a wrong one. Rows that are after a complaint about the
// manifest's content therefore remove the signature.
const Refusal kRefusals[] = {
    {"image_changed", [](const auto& pkg) { overwrite(pkg / "fw.bin", "other bytes"); }, {},
     "'image.file' 'fw.bin' does not match its checksum: its SHA-256 is "},
    {"manifest_changed", [](const auto& pkg) { editManifest(pkg, "\"variant\": 2", "\"variant\": 4"); }, {},
     "manifest.json.sig does not verify against the trusted key "},
    {"manifest_changed_unsigned_allowed", [](const auto& pkg) { editManifest(pkg, "2.1.0", "2.1.1"); },
     {"--allow-unsigned"}, "manifest.json.sig does not verify against the trusted key "},
    {"signature_removed", [](const auto& pkg) { std::filesystem::remove(pkg / "manifest.json.sig"); }, {},
     "manifest.json is not signed (there is no manifest.json.sig)"},
    {"signed_by_an_untrusted_key", [](const auto&) {}, {"--trust", "stranger.pub"},
     "manifest.json is signed by key "},
    {"image_a_link_out_of_the_folder",
     [](const auto& pkg) {
         std::filesystem::remove(pkg / "fw.bin");
         // The target is relative to pkg, so the link leads to the fw.bin the package was made
         // from. Its bytes match the checksum, which leaves the link itself as the reason for the
         // refusal.
         std::filesystem::create_symlink("../fw.bin", pkg / "fw.bin");
     },
     {}, "'image.file' names 'fw.bin', a link to '"},
    {"unknown_key_unsigned",
     [](const auto& pkg) {
         std::filesystem::remove(pkg / "manifest.json.sig");
         // The new member goes in right behind the speed, inside the chip object, and so the
         // message names it chip.colour. Taking out the signature first lets the check get as far
         // as the keys.
         editManifest(pkg, "\"speed\": 0", "\"speed\": 0, \"colour\": \"red\"");
     },
     {"--allow-unsigned"}, "manifest.json: unknown key 'chip.colour'; schema 1 has no such key"},
    {"path_out_of_the_folder_unsigned",
     [](const auto& pkg) {
         std::filesystem::remove(pkg / "manifest.json.sig");
         // The path leads to a real file with the right bytes, the pd.bin in the test's folder.
         // What is refused is the `..` in the path, not a missing file or a wrong checksum.
         editManifest(pkg, "\"file\": \"pd.bin\"", "\"file\": \"../pd.bin\"");
     },
     {"--allow-unsigned"}, "manifest.json: 'pd.file' is '../pd.bin': each part between '/' must be a name"},
};

// Joins the fixture with a parameter, as TEST_P needs; each row of kRefusals becomes a test of its
// own with a fresh fixture.
class PackageRefusals : public Packages, public ::testing::WithParamInterface<Refusal> {};

}  // namespace

TEST_P(PackageRefusals, exit_2_with_one_line_naming_the_key_or_file) {
    const Refusal& c = GetParam();
    create();
    keygen("vendor");
    // Needed by the row that passes --trust stranger.pub. vendor.pub is in the trust store there
    // as well, yet the package is refused: a key given with --trust takes the place of the store
    // for that run.
    keygen("stranger");
    sign("vendor.key");
    trust("vendor.pub");
    // The package has to pass before it is damaged. Otherwise a refusal further down could come
    // from a mistake in the preparation and not from the damage.
    ASSERT_EQ(tolvar({"package", "check", "pkg"}).code, 0);
    c.damage(dir_ / "pkg");
    // Checked alone or installed: refused the same way, and no hub is ever touched.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"package", "check", "pkg"}, std::vector<std::string>{"install", "pkg"}}) {
        std::vector<std::string> args = command;
        args.insert(args.end(), c.more.begin(), c.more.end());
        const Outcome run = tolvar(args);
        EXPECT_EQ(run.code, 2) << run.out;
        EXPECT_EQ(run.err.rfind(std::string("tolvar: package 'pkg' refused: ") + c.message, 0), 0u) << run.err;
        // Exactly one newline means a single line of error text, with no second message or usage
        // text after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The log would be there if any run so far had started the hub library, so this covers the
        // preparation too: creating, making keys, signing and checking all do without it.
        EXPECT_FALSE(hubLibraryUsed()) << command[0];
        EXPECT_FALSE(stateSaved()) << command[0];
    }
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Cases, PackageRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Packages, create_refuses_what_would_make_a_bad_package_and_writes_nothing) {
    // --name and --flash-size are left out on purpose: some rows set them to a bad value
    // themselves, and the loop fills in good ones for the others.
    const std::vector<std::string> base = {"package", "create", "pkg", "--firmware-version", "1", "--image", "fw.bin"};
    // Each row holds the arguments that go wrong and the start of the expected message. Two of
    // them are a matter of numbers: a 64K flash has 65536 bytes, fewer than the image's 100000,
    // and the offset 0x1200 is 4608, not a multiple of 65536.
    struct Case {
        std::vector<std::string> more;
        std::string message;
    } cases[] = {
        {{"--variant", "1"}, "package create needs --match PATTERN: the hardware identifier of the hubs"},
        {{"--variant", "1", "--match", "*", "--flash-size", ""}, "package create needs --flash-size: the size of the board's flash part"},
        {{"--variant", "2", "--match", "*"}, "variant 2 needs --pin-share and --gpo-value"},
        {{"--variant", "3", "--match", "*", "--pin-share", "0x101C"}, "--pin-share and --gpo-value apply to variants 2 and 4 only"},
        {{"--variant", "1", "--match", "*", "--gpio", "2"}, "--gpio and --pd-version go with --pd FILE"},
        {{"--variant", "1", "--match", "*", "--flash-size", "64K"},
         "image 'fw.bin' (100000 bytes) at 0x000000 ends beyond the 64 KiB flash (--flash-size)"},
        {{"--variant", "1", "--match", "*", "--offset", "0x1200"},
         "the package would be refused: manifest.json: 'image.offset' is 0x001200, not on a 64 KiB bank boundary"},
        {{"--variant", "1", "--match", "*", "--name", "two\nlines"},
         "the package would be refused: manifest.json: 'name' holds a control character"},
        {{"--variant", "1", "--match", "*", "--pd", "fw.bin", "--pd-version", "1"},
         "the image and the PD firmware file are both named 'fw.bin'"},
        {{"--variant", "1", "--match", "*", "--pd", "pd.bin"},
         "cannot read the version of the PD firmware 'pd.bin' through the hub library (cannot load the hub library "
         "RhHubAPI.dll"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.more.begin(), c.more.end());
        // Added only if the row has no value of its own, so that the tool sees the option once and
        // the row's bad value is the one it judges.
        if (std::find(args.begin(), args.end(), "--name") == args.end()) args.insert(args.end(), {"--name", "n"});
        if (std::find(args.begin(), args.end(), "--flash-size") == args.end()) args.insert(args.end(), {"--flash-size", "1M"});
        // Run without the hub library, which the last row relies on: with --pd but no --pd-version
        // the tool has to ask the library for the version and cannot load it.
        const Outcome run = tolvar(args, false);
        EXPECT_EQ(run.code, 2) << c.message;
        EXPECT_EQ(run.err.rfind("tolvar: " + c.message, 0), 0u) << run.err;
        // Checked after each row and not just at the end, because a folder left behind by one row
        // would change what the next one meets.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "pkg")) << c.message;
    }
    EXPECT_FALSE(hubLibraryUsed());
    // An existing package is never written over.
    create();
    const std::string manifest = contents(dir_ / "pkg/manifest.json");
    std::vector<std::string> again = base;
    // These arguments would make a good package in an empty place, so the manifest already in pkg
    // is the one thing left to refuse. Comparing the manifest before and after shows that it was
    // left as it was.
    again.insert(again.end(), {"--name", "n", "--variant", "1", "--match", "*", "--flash-size", "1M"});
    const Outcome run = tolvar(again, false);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "tolvar: 'pkg' already holds a package (manifest.json); choose a new folder, or remove the old "
                       "package first\n");
    EXPECT_EQ(contents(dir_ / "pkg/manifest.json"), manifest);
}

TEST_F(Packages, keygen_never_replaces_a_key_and_sign_takes_only_a_private_one) {
    keygen("vendor");
    const std::string secret = contents(dir_ / "vendor.key");
    const Outcome again = tolvar({"package", "keygen", "vendor"});
    EXPECT_EQ(again.code, 2);
    // Cutting off the test folder's path and the slash behind it leaves vendor.key: the message
    // names the file relative to the folder, as the user would type it.
    EXPECT_EQ(again.err.rfind("tolvar: '" + (dir_ / "vendor.key").string().substr(dir_.string().size() + 1) +
                              "' exists already; keygen never replaces a key", 0), 0u) << again.err;
    EXPECT_EQ(contents(dir_ / "vendor.key"), secret);

    create();
    // 0644 lets the group and others read the secret key. That alone must stop the signing, as the
    // key itself is good.
    ASSERT_EQ(::chmod((dir_ / "vendor.key").c_str(), 0644), 0);
    const Outcome open = tolvar({"package", "sign", "pkg", "--key", "vendor.key"});
    EXPECT_EQ(open.code, 2);
    EXPECT_EQ(open.err, "tolvar: the secret key 'vendor.key' can be read by other users (mode 0644): make it private "
                        "('chmod 600 vendor.key'), and make a new key if someone else may have read it\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pkg/manifest.json.sig"));
    std::filesystem::copy_file(dir_ / "vendor.pub", dir_ / "public.key");
    // The copy is made private first, so that it passes the check of the file mode and is refused
    // for what it contains.
    ASSERT_EQ(::chmod((dir_ / "public.key").c_str(), 0600), 0);
    const Outcome notKey = tolvar({"package", "sign", "pkg", "--key", "public.key"});
    EXPECT_EQ(notKey.code, 2);
    EXPECT_EQ(notKey.err.rfind("tolvar: 'public.key' is not a tolvar secret key", 0), 0u) << notKey.err;
    // A package whose files no longer match is not signed.
    ASSERT_EQ(::chmod((dir_ / "vendor.key").c_str(), 0600), 0);
    // The key is private again at this point, so the changed PD file is the sole reason left to
    // refuse. Its checksum in the manifest still belongs to the old bytes.
    overwrite(dir_ / "pkg/pd.bin", "changed");
    const Outcome damaged = tolvar({"package", "sign", "pkg", "--key", "vendor.key"});
    EXPECT_EQ(damaged.code, 2);
    EXPECT_EQ(damaged.err.rfind("tolvar: package 'pkg' refused: 'pd.file' 'pd.bin' does not match its checksum", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pkg/manifest.json.sig"));
}

// Goes through the three relations between file and device: the same version is skipped with exit
// code 0, an older one is refused with exit code 2, and each has its own option to go ahead.
TEST_F(Packages, pd_update_skips_the_running_version_and_refuses_an_older_one_unless_asked) {
    const std::string older = firmware("pd-0100.bin", 0x0100);
    // Asks the device anew at each call, so it gives the version running at that moment and not
    // one remembered from before.
    const auto running = [&] { return tolvar({"pd", "version", "--json"}).json()["version"]; };
    ASSERT_EQ(tolvar({"pd", "update", pd_}).code, 0);

    const Outcome same = tolvar({"pd", "update", pd_});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "Nothing to do: the PD device already runs 0x0203; --allow-reinstall to flash it again.\n");
    EXPECT_EQ(tolvar({"pd", "update", pd_, "--json"}).json()["skipped"], true);
    const Outcome reinstalled = tolvar({"pd", "update", pd_, "--allow-reinstall"});
    EXPECT_EQ(reinstalled.code, 0);
    EXPECT_NE(reinstalled.out.find("flashing 0x0203 again over the same version (--allow-reinstall)"), std::string::npos)
        << reinstalled.out;
    EXPECT_NE(reinstalled.err.find("Updating PD firmware: 100%"), std::string::npos);  // progress: stderr

    // --allow-reinstall covers the same version only. 0x0100 is below the running 0x0203, so the
    // file is still refused, and the version read afterwards shows that nothing was flashed.
    const Outcome refused = tolvar({"pd", "update", older, "--allow-reinstall"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, "tolvar: the PD device runs 0x0203, newer than the file's 0x0100; --allow-older to install "
                           "the older firmware\n");
    EXPECT_EQ(running(), 0x0203);
    const Outcome downgraded = tolvar({"pd", "update", older, "--allow-older"});
    EXPECT_EQ(downgraded.code, 0) << downgraded.err;
    EXPECT_NE(downgraded.out.find("Done: the PD device now runs 0x0100"), std::string::npos);
    EXPECT_EQ(running(), 0x0100);
}

TEST_F(Packages, history_lists_the_jobs_oldest_first_and_skips_a_damaged_line) {
    // A history that does not exist yet is no error. The text form says so and names the path it
    // looked at, while --json gives an empty array that a script can read like any other.
    EXPECT_EQ(tolvar({"history"}).out,
              "No jobs recorded yet (no history at '" + (dir_ / "xdg-state/tolvar/history.jsonl").string() + "').\n");
    EXPECT_EQ(tolvar({"history", "--json"}).out, "[]\n");
    // Builds one history line. `code` decides the outcome as well: 0 gives done, anything else
    // device-fault. dump() escapes a newline inside the message, so a record stays on one line and
    // the newline added at the end is the only one.
    const auto record = [](const std::string& start, const std::string& command, int code, const std::string& message,
                           const std::string& name = "board-c") {
        nlohmann::json hub = {{"instance", 101}, {"hw_id", "USB\\VID_FFFF"}, {"path", "p"}};
        return nlohmann::json{{"start", start}, {"end", start}, {"command", command}, {"hub", hub},
                              {"package", {{"name", name}, {"version", "2.1.0"}}}, {"outcome", code ? "device-fault" : "done"},
                              {"exit_code", code}, {"message", message}}.dump() + "\n";
    };
    std::filesystem::create_directories(dir_ / "xdg-state/tolvar");
    // The second line is cut off in the middle of a string, as after an interrupted write. It must
    // cost just that one record, and the note must give its number, 2.
    overwrite(dir_ / "xdg-state/tolvar/history.jsonl",
              record("2025-01-31T09:12:03.120Z", "install", 0, "Done") + "{\"start\": \"2025-01-31T09:13\n" +
                  record("2025-01-31T09:14:00.000Z", "erase", 1, "bank 2 did not erase,\ntwice") +
                  record("2025-01-31T09:15:00.000Z", "reset", 0, "reset requested"));
    const Outcome listed = tolvar({"history"});
    EXPECT_EQ(listed.code, 0);
    // The time loses its milliseconds, so 09:12:03.120Z is shown as 09:12:03Z. The newline in the
    // second message becomes a space to keep one row per job, and each column is as wide as its
    // longest entry, here "device-fault (1)".
    EXPECT_EQ(listed.out,
              "2025-01-31 09:12:03Z  install  hub 101  board-c 2.1.0  done (0)          Done\n"
              "2025-01-31 09:14:00Z  erase    hub 101  board-c 2.1.0  device-fault (1)  bank 2 did not erase, twice\n"
              "2025-01-31 09:15:00Z  reset    hub 101  board-c 2.1.0  done (0)          reset requested\n");
    EXPECT_EQ(listed.err, "tolvar: note: skipped 1 damaged line(s) of '" +
                              (dir_ / "xdg-state/tolvar/history.jsonl").string() + "' (line 2)\n");
    const Outcome last = tolvar({"history", "--last", "2", "--json"});
    // Of three readable records the last two remain, still oldest first: --last drops from the
    // front and does not turn the order round.
    const nlohmann::json records = last.json();
    ASSERT_TRUE(records.is_array());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["command"], "erase");
    EXPECT_EQ(records[1]["command"], "reset");
    EXPECT_EQ(tolvar({"history", "--log", "elsewhere.jsonl"}).out,
              "No jobs recorded yet (no history at 'elsewhere.jsonl').\n");

    // A long package name (with a character of two bytes) widens its column for every row.
    overwrite(dir_ / "wide.jsonl", record("2025-01-31T09:12:03.120Z", "install", 0, "Done") +
                                       record("2025-02-01T10:00:00.000Z", "install", 1, "bank 0 did not prove",
                                              "board-c-for-the-long-line-f\xC3\xBCnf"));
    // The long name and its version take 36 columns but 37 bytes, as one letter is two bytes long
    // in UTF-8. Padding counted in bytes would shift the columns by one; the shorter entry has to
    // be filled up to 36.
    EXPECT_EQ(tolvar({"history", "--log", "wide.jsonl"}).out,
              "2025-01-31 09:12:03Z  install  hub 101  board-c 2.1.0                         done (0)          Done\n"
              "2025-02-01 10:00:00Z  install  hub 101  board-c-for-the-long-line-f\xC3\xBCnf 2.1.0  device-fault (1)  "
              "bank 0 did not prove\n");
}

namespace {

// The parameter is the chip variant, used both for the simulated board and for the package made
// for it.
class Install : public Packages, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(Install, installs_the_image_and_the_pd_firmware_on_the_board_it_is_for) {
    const int variant = GetParam();
    configure({{"chip", {{"variant", variant}}}});
    // The offset 0x20000 is the start of bank 2. The 100000 bytes end at 0x3869F in bank 3, so two
    // banks are written, and the mode mark at 0xF0000 lies well clear of them.
    std::vector<std::string> args = {"package", "create", "pkg", "--name", "board-" + std::to_string(variant),
                                     "--firmware-version", "3.0", "--image", "fw.bin", "--variant",
                                     std::to_string(variant), "--match", "*TOLVAR-SIM-101", "--flash-size", "1M",
                                     "--offset", "0x20000", "--mode-mark", "0xF0000", "--pd", "pd.bin",
                                     "--pd-version", "0x0203"};
    // Variants 2 and 4 cannot do without these two options and the others are refused with them,
    // so they cannot simply be passed for all.
    if (variant == 2 || variant == 4) args.insert(args.end(), {"--pin-share", "0x101C", "--gpo-value", "0x1041"});
    const bool thorough = variant == 3;  // a package that asks for the thorough proof
    if (thorough) args.push_back("--thorough");
    ASSERT_EQ(tolvar(args, false).code, 0);
    keygen("vendor");
    sign("vendor.key");
    trust("vendor.pub");

    const Outcome run = tolvar({"install", "pkg"});
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    EXPECT_NE(run.out.find("Done: board-" + std::to_string(variant) + " 3.0 installed on hub 101: 2 bank(s) proven" +
                           (thorough ? " (thorough proof)" : "") +
                           ", mode mark proven; PD firmware 0x0203 read back from the device."),
              std::string::npos) << run.out;
    // Compares the flash itself with the image and the mark, so the test does not rest on the
    // tool's own report that they are proven.
    EXPECT_EQ(flash(0x20000, 100000), codeLike(100000, 4));
    EXPECT_EQ(flash(0xF0000, 2), (std::vector<uint8_t>{0xAA, 0x55}));
    EXPECT_EQ(tolvar({"pd", "version", "--json"}).json()["version"], 0x0203);

    // Again: the image is proven again, the PD firmware left as it is.
    const nlohmann::json again = tolvar({"install", "pkg", "--json"}).json();
    EXPECT_EQ(again["exit_code"], 0);
    EXPECT_EQ(again["skipped"], true);

    const nlohmann::json records = tolvar({"history", "--json"}).json();
    // The repeated install has its own record although its PD part was skipped. The first record
    // is looked at more closely, as it is the one that changed the PD firmware from 0x0100 to
    // 0x0203.
    ASSERT_EQ(records.size(), 2u);
    const nlohmann::json& first = records[0];
    EXPECT_EQ(first["command"], "install");
    EXPECT_EQ(first["outcome"], "done");
    EXPECT_EQ(first["hub"]["instance"], 101);
    EXPECT_EQ(first["package"]["name"], "board-" + std::to_string(variant));
    EXPECT_EQ(first["pd_before"], 0x0100);
    EXPECT_EQ(first["pd_after"], 0x0203);
    ASSERT_EQ(first["files"].size(), 2u);
    EXPECT_EQ(first["files"][0]["path"], "pkg/fw.bin");
    EXPECT_EQ(first["files"][0]["sha256"].get<std::string>().size(), 64u);
    ASSERT_EQ(first["banks"].size(), 2u);
    EXPECT_EQ(first["banks"][0]["attempts"], 1);
    // The value expected for a check and the one read back are both recorded; for a proven bank
    // they have to be equal.
    EXPECT_EQ(first["banks"][0]["checks"][0]["expected"], first["banks"][0]["checks"][0]["read"]);
    EXPECT_EQ(first["proof"], thorough ? "thorough" : "default");
    EXPECT_EQ(first["written"], 2);
    EXPECT_EQ(first["left_alone"], 0);
    // Results per page are there for the thorough proof only. With variant 3 the entry must hold
    // something, with 1, 2 and 4 it must be null.
    EXPECT_EQ(!first["banks"][0]["page_checks"].is_null(), thorough);
}

INSTANTIATE_TEST_SUITE_P(Variants, Install, ::testing::Values(1, 2, 3, 4),
                         [](const auto& info) { return "variant" + std::to_string(info.param); });

TEST_F(Packages, verify_against_a_package_holds_after_its_install_and_names_what_differs) {
    // The variant has to be 2, the one create() makes its package for.
    configure({{"log", (dir_ / "sim.log").string()}, {"chip", {{"variant", 2}}}});
    create({"--mode-mark", "0xF0000"});
    EXPECT_EQ(tolvar({"verify", "--package", "pkg"}).code, 2);  // unsigned, checked as install checks it
    const Outcome blank = tolvar({"verify", "--package", "pkg", "--allow-unsigned"});
    // The exit code tells two failures apart: 2 is a package that is refused before any
    // comparison, 1 is a package that is accepted and a board that does not hold what it says.
    EXPECT_EQ(blank.code, 1) << blank.err;
    ASSERT_EQ(tolvar({"install", "pkg", "--allow-unsigned"}).code, 0);

    const Outcome holds = tolvar({"verify", "--package", "pkg", "--allow-unsigned", "--json"});
    EXPECT_EQ(holds.code, 0) << holds.err;
    const nlohmann::json doc = holds.json();
    EXPECT_EQ(doc["package"], (nlohmann::json{{"name", "board-c"}, {"version", "2.1.0"}}));
    EXPECT_EQ(doc["hub"]["instance"], 101);
    EXPECT_EQ(doc["banks"].size(), 2u);
    EXPECT_EQ(doc["mode_mark"]["proven"], true);
    EXPECT_EQ(doc["proof"], "default");
    EXPECT_EQ(doc["pd"], (nlohmann::json{{"expected", 0x0203}, {"running", 0x0203}, {"holds", true}}));

    // Changes nothing but the PD firmware, so the image still holds. The result is nevertheless
    // exit code 1, and the message must say which of the two differs.
    ASSERT_EQ(tolvar({"pd", "update", firmware("pd-0300.bin", 0x0300)}).code, 0);
    const Outcome pd = tolvar({"verify", "--package", "pkg", "--allow-unsigned"});
    EXPECT_EQ(pd.code, 1);
    EXPECT_NE(pd.err.find("the image holds, but the PD device runs 0x0300, not the package's 0x0203"),
              std::string::npos) << pd.err;
    // The package says the image and the chip: saying them again is refused, naming what to leave out.
    const Outcome twice = tolvar({"verify", "fw.bin", "--package", "pkg", "--variant", "2", "--allow-unsigned"});
    EXPECT_EQ(twice.code, 2);
    EXPECT_NE(twice.err.find("leave out IMAGE and --variant"), std::string::npos) << twice.err;
}

TEST_F(Packages, install_touches_only_a_board_the_package_is_for_and_refuses_an_older_pd_before_flashing) {
    // Hub 7 gets an identifier of its own and hub 9 keeps the simulator's. Both start with
    // USB\VID_FFFF&PID_5411\, so the pattern from create() fits both, while *TOLVAR-SIM-* fits hub
    // 9 alone.
    configure({{"log", (dir_ / "sim.log").string()}, {"chip", {{"variant", 2}}},
               {"hubs", {{{"inst", 7}, {"hw_id", "USB\\VID_FFFF&PID_5411\\OTHER-7"}}, {{"inst", 9}}}}});
    // Both hubs match the package's pattern: the install must be told which.
    create();
    keygen("vendor");
    sign("vendor.key");
    trust("vendor.pub");
    const Outcome both = tolvar({"install", "pkg"});
    EXPECT_EQ(both.code, 2) << both.err;
    EXPECT_NE(both.err.find("2 hubs attached are ones package board-c is for: choose the board with --device"),
              std::string::npos) << both.err;
    // A package for the simulator's own boards only: hub 7 is never one it is for.
    std::filesystem::remove_all(dir_ / "pkg");
    create({"--match", "*TOLVAR-SIM-*"});
    std::string manifest = contents(dir_ / "pkg/manifest.json");
    // create() can only add a pattern, so its own one is cut out here, together with the comma
    // behind it to keep the list valid JSON. Each backslash is doubled in the JSON and again in
    // the C++ string, which makes four.
    manifest.erase(manifest.find("\"USB\\\\VID_FFFF&PID_5411\\\\*\","), std::string("\"USB\\\\VID_FFFF&PID_5411\\\\*\",").size());
    overwrite(dir_ / "pkg/manifest.json", manifest);
    // The signature covers the manifest's bytes, so signing has to come after the edit.
    sign("vendor.key");
    const Outcome other = tolvar({"install", "pkg", "--device", "7"});
    EXPECT_EQ(other.code, 2) << other.err;
    EXPECT_EQ(other.err.rfind("tolvar: hub 7 (USB\\VID_FFFF&PID_5411\\OTHER-7) is not one package board-c is for", 0),
              0u) << other.err;
    // Flash that is erased reads 0xFF, so sixteen such bytes at the start show that hub 7 was not
    // written, either by this install or by the ambiguous one before it.
    EXPECT_EQ(flash(0, 16, 7), std::vector<uint8_t>(16, 0xFF));
    const Outcome only = tolvar({"install", "pkg"});
    EXPECT_EQ(only.code, 0) << only.err;  // hub 9 is the only one it is for
    ASSERT_EQ(tolvar({"pd", "update", firmware("pd-0300.bin", 0x0300), "--device", "9"}).code, 0);
    // 0x20000 bytes are the two banks that the image occupies. Comparing them before and after
    // shows that the PD check comes ahead of the first erase or write.
    const std::vector<uint8_t> before = flash(0, 0x20000, 9);
    // The device runs 0x0300 now: the package's 0x0203 is older, refused before the flash.
    const Outcome older = tolvar({"install", "pkg", "--device", "9"});
    EXPECT_EQ(older.code, 2) << older.err;
    EXPECT_NE(older.err.find("newer than the file's 0x0203; --allow-older"), std::string::npos) << older.err;
    EXPECT_EQ(flash(0, 0x20000, 9), before);
    // The same option that `pd update` knows lets the install go ahead, although the PD firmware
    // goes back from 0x0300 to 0x0203.
    EXPECT_EQ(tolvar({"install", "pkg", "--device", "9", "--allow-older"}).code, 0);
}

// The jobs end in different ways on purpose, with exit codes 0, 1 and 3, and between them stand
// runs that must leave no trace. The history is read once at the end, so the order of the jobs
// here is the order of `expected`.
TEST_F(Packages, every_job_that_changes_a_device_leaves_one_history_line_whatever_its_outcome) {
    // A full path, because the record is later compared with the path exactly as it was given on
    // the command line.
    const std::string image = (dir_ / "fw.bin").string();
    EXPECT_EQ(tolvar({"flash", image, "--variant", "1"}).code, 0);
    EXPECT_EQ(tolvar({"erase", "3", "--variant", "1"}).code, 0);
    // The board is now variant 3 while the command still says variant 1. The flash job starts and
    // fails on the device, which is a device fault and not bad input.
    configure({{"chip", {{"variant", 3}}}});
    EXPECT_EQ(tolvar({"flash", image, "--variant", "1"}).code, 1);  // the writes are refused
    // The hub disappears after 300 calls, in the middle of the job. The record must be finished
    // all the same, with the outcome no-device.
    configure({{"faults", {{"disconnect_after_calls", 300}}}});
    EXPECT_EQ(tolvar({"flash", image, "--variant", "1"}).code, 3);
    configure();
    EXPECT_EQ(tolvar({"reset"}).code, 0);
    EXPECT_EQ(tolvar({"flash", image, "--variant", "1", "--dry-run"}).code, 0);  // touches nothing: no line
    // The exit code is not looked at: it does not matter here whether the image holds, only that
    // verifying adds nothing to the history.
    tolvar({"verify", image, "--variant", "1"});                                  // changes nothing: no line
    // Refused before a hub was chosen (past 1 MiB of a part of unknown size): no board, no line.
    EXPECT_EQ(tolvar({"flash", image, "--variant", "1", "--offset", "0x100000"}).code, 2);
    const nlohmann::json records = tolvar({"history", "--json"}).json();
    // Has to be an ASSERT: the loop below uses the same index for `expected`, which has five
    // entries.
    ASSERT_EQ(records.size(), 5u) << records.dump(1);
    const std::pair<const char*, const char*> expected[] = {
        {"flash", "done"}, {"erase", "done"}, {"flash", "device-fault"}, {"flash", "no-device"}, {"reset", "done"}};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["command"], expected[i].first) << i;
        EXPECT_EQ(records[i]["outcome"], expected[i].second) << i;
        EXPECT_FALSE(records[i]["message"].get<std::string>().empty()) << i;
        EXPECT_EQ(records[i]["host"].get<std::string>().empty(), false);
    }
    EXPECT_EQ(records[0]["files"][0]["path"], image);
    EXPECT_EQ(records[2]["exit_code"], 1);
    EXPECT_NE(records[2]["message"].get<std::string>().find("write-protected"), std::string::npos)
        << records[2]["message"];
    EXPECT_EQ(records[1]["banks"][0]["bank"], 3);
    // Each job wrote its start line before it changed the device, and its end line with the same id.
    const std::string lines = contents(dir_ / "xdg-state/tolvar/history.jsonl");
    // Five jobs with two lines each make 10. `history` shows such a pair as one record, so the
    // file has twice as many lines as the list has entries.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 10) << lines;
    const nlohmann::json first = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
    EXPECT_EQ(first["record"], "start");
    EXPECT_EQ(first["job_id"], records[0]["job_id"]);

    // --log FILE, before or after the command: the lines go there instead, and are read there.
    EXPECT_EQ(tolvar({"reset", "--log", "bench.jsonl"}).code, 0);
    EXPECT_EQ(tolvar({"--log", "bench.jsonl", "erase", "1", "--variant", "1"}).code, 0);
    EXPECT_EQ(tolvar({"history", "--log", "bench.jsonl", "--json"}).json().size(), 2u);
    const nlohmann::json named = tolvar({"--log", "bench.jsonl", "history", "--json"}).json();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[1]["command"], "erase");
    // Still 5: the two jobs logged to bench.jsonl were not written to the default history as well.
    EXPECT_EQ(tolvar({"history", "--json"}).json().size(), 5u);
}

TEST_F(Packages, interrupts_during_a_pd_update_are_held_until_it_ends) {
    // The update is made to last 2000 ms, long enough for the signals to arrive while it is still
    // running.
    configure({{"time_scale", 1}, {"timing", {{"pd_update_ms", 2000}}}});
    // Starts the tool and returns while it runs, so that the test can send signals in between.
    // finish() then gives the same kind of outcome as tolvar() does.
    Running update(*this, {"--events", "pd", "update", pd_});
    // The hub library has reported its first step: the update is under way.
    ASSERT_TRUE(update.waitFor("{\"done\":10,\"event\":\"progress\""));
    update.signal(SIGINT);
    // Waiting for the answer to the first signal makes sure that the next two arrive after the
    // notice was given. They must not bring it up again, which is checked below.
    ASSERT_TRUE(update.waitFor("\"text\":\"the PD update cannot be stopped safely; it ends in about "));
    update.signal(SIGINT);
    update.signal(SIGTERM);
    const Outcome held = update.finish();
    // Exit code 4 reports the interruption even though the update itself succeeded. A caller that
    // looks only at the code learns that the run was cut short.
    EXPECT_EQ(held.code, 4) << held.err;
    const std::string line = "tolvar: the PD update cannot be stopped safely; it ends in about ";
    const size_t said = held.err.find(line);
    ASSERT_NE(said, std::string::npos) << held.err;
    EXPECT_EQ(held.err.find(line, said + 1), std::string::npos) << "said more than once: " << held.err;
    // The number stands directly behind the searched text, and stoul stops at the first character
    // that is not a digit.
    const size_t seconds = std::stoul(held.err.substr(said + line.size()));
    EXPECT_GE(seconds, 15u);  // the conductor's pause after the update, at the least
    EXPECT_LE(seconds, 20u);
    EXPECT_NE(held.out.find("{\"done\":100,\"event\":\"progress\""), std::string::npos) << held.out;
    EXPECT_NE(held.err.find("tolvar: interrupted during the PD update, which could not be stopped safely and ran to its "
                            "end: the device now runs 0x0203, the file's version\n"),
              std::string::npos) << held.err;
    EXPECT_EQ(tolvar({"pd", "version", "--json"}).json()["version"], 0x0203);
    const nlohmann::json records = tolvar({"history", "--json"}).json();
    ASSERT_EQ(records.size(), 1u);
    // The record keeps both facts: the job counts as interrupted, and pd_after holds the new
    // version because the update ran to its end.
    EXPECT_EQ(records[0]["outcome"], "interrupted");
    EXPECT_EQ(records[0]["pd_after"], 0x0203);

}

namespace {

/// --match arguments for `count` boards of a line: some 45 bytes of manifest each.
std::vector<std::string> manyBoards(int count) {
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        // The running number makes the patterns differ from each other, so the manifest has as
        // many entries as were asked for.
        args.insert(args.end(), {"--match", "USB\\VID_0BDA&PID_5411\\LINE-7-BOARD-" + std::to_string(i) + "*"});
    }
    return args;
}

}  // namespace

TEST_F(Packages, large_manifests_sign_and_check_and_larger_or_junk_ones_are_refused_with_a_line) {
    // 2,500 hub patterns make a manifest of some 120 KB, beyond the 64 KiB that libgcrypt's own
    // Ed25519 takes.
    create(manyBoards(2500));
    // Guards the test's purpose: if the manifest format became more compact, the size might drop
    // below 64 KiB and the test would pass without trying a large one.
    ASSERT_GT(std::filesystem::file_size(dir_ / "pkg/manifest.json"), 120000u);
    keygen("vendor");
    sign("vendor.key");
    trust("vendor.pub");
    const Outcome checked = tolvar({"package", "check", "pkg", "--json"});
    ASSERT_EQ(checked.code, 0) << checked.err;
    // The 2500 patterns from manyBoards() and the one that create() puts in itself.
    EXPECT_EQ(checked.json()["package"]["match"].size(), 2501u);

    // Junk of 300 KB in its place: refused, however it is read, and never a crash.
    const std::vector<uint8_t> junk = codeLike(300000, 9);
    overwrite(dir_ / "pkg/manifest.json", std::string(junk.begin(), junk.end()));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"package", "check", "pkg"}, {"install", "pkg"},
          {"package", "sign", "pkg", "--key", "vendor.key"}, {"package", "check", "pkg", "--allow-unsigned"}}) {
        const Outcome run = tolvar(args);
        EXPECT_EQ(run.code, 2) << args[1] << ": " << run.err;
        // The comparison ends at the file's name, since the reason behind it depends on the
        // command: with a signature beside it the junk fails in a different way than without one.
        EXPECT_EQ(run.err.rfind("tolvar: package 'pkg' refused: manifest.json", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The order of the commands matters here. The signature goes after the attempt to sign, so
        // that the last check, with --allow-unsigned, finds an unsigned manifest and has to deal
        // with the junk itself.
        if (args[1] == "sign") std::filesystem::remove(dir_ / "pkg/manifest.json.sig");
    }
    // Over 1 MiB: refused before it is read.
    overwrite(dir_ / "pkg/manifest.json", std::string((1 << 20) + 1, '{'));
    // The file is one byte over the limit: 1 << 20 is 1048576, and the message gives both numbers.
    const Outcome large = tolvar({"package", "sign", "pkg", "--key", "vendor.key"});
    EXPECT_EQ(large.code, 2);
    EXPECT_EQ(large.err, "tolvar: package 'pkg' refused: manifest.json (1048577 bytes) is larger than 1 MiB (1048576 "
                         "bytes), the most a manifest may be; nothing in it was looked at\n");
    EXPECT_FALSE(hubLibraryUsed());
}

TEST_F(Packages, a_trust_store_that_other_users_could_change_is_refused) {
    create();
    keygen("vendor");
    sign("vendor.key");
    trust("vendor.pub");
    ASSERT_EQ(tolvar({"package", "check", "pkg"}).code, 0);
    // Each row names a path, the mode that opens it to others, further arguments, and how the
    // message calls it. The last row loosens the key in the test's folder and not the copy in the
    // store, as --trust reads it from there.
    const struct {
        std::filesystem::path path;
        mode_t mode;
        std::vector<std::string> more;
        std::string what;
    } cases[] = {
        {trustedKeys(), 0777, {}, "the trusted-keys folder"},
        {trustedKeys() / "vendor.pub", 0666, {}, "the trusted key"},
        {dir_ / "vendor.pub", 0666, {"--trust", "vendor.pub"}, "the trusted key"},
    };
    for (const auto& c : cases) {
        // Tests run as root, whom the system lets read and write anything: the refusal is the tool's.
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"package", "check", "pkg"}, std::vector<std::string>{"install", "pkg"}}) {
            const Outcome run = tolvar(join({command, c.more}));
            // The message shows a path the way the tool came by it: in full for the trust store,
            // and as typed for a key given with --trust.
            const std::string shown = c.more.empty() ? c.path.string() : c.more.back();
            EXPECT_EQ(run.code, 2) << run.err;
            char mode[8];
            // Writes the mode as the message does, in octal with a leading zero: 0777 gives
            // "0777", four characters and the final zero byte, which fit in the eight.
            std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(c.mode));
            EXPECT_EQ(run.err, "tolvar: package 'pkg' refused: " + c.what + " '" + shown +
                                   "' is writable by its group and by others (mode " + mode +
                                   "), so another user could make tolvar trust a key of their own; make it yours "
                                   "alone to change: chmod go-w " + shown + "\n");
        }
        // Put back so that the next row has a single thing wrong. The folder gets 0755 and not
        // 0644, because a folder needs the execute bit to be entered.
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode == 0777 ? 0755 : 0644), 0);
        // Passing again with nothing changed but the mode proves that the mode was the reason for
        // the refusal.
        EXPECT_EQ(tolvar(join({{"package", "check", "pkg"}, c.more})).code, 0) << c.path;
    }
    EXPECT_FALSE(hubLibraryUsed());
    EXPECT_FALSE(stateSaved());
}

TEST_F(Packages, install_refuses_an_older_package_than_the_board_has_unless_allowed_and_repeats_one_lightly) {
    configure({{"chip", {{"variant", 2}}}});
    // Makes and signs a package in a folder of its own. vendor.key must exist by then, so keygen
    // has to come before the first call.
    const auto make = [&](const std::string& folder, const std::string& version, const std::string& image) {
        const Outcome run = tolvar({"package", "create", folder, "--name", "board-c", "--firmware-version", version,
                                    "--image", image, "--variant", "2", "--pin-share", "0x101C", "--gpo-value",
                                    "0x1041", "--match", "*TOLVAR-SIM-101", "--flash-size", "1M"},
                                   false);
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(tolvar({"package", "sign", folder, "--key", "vendor.key"}).code, 0);
    };
    keygen("vendor");
    trust("vendor.pub");
    // Other bytes than fw.bin but the same length, so that reading the flash tells which of the
    // two packages is on the board.
    file("old.bin", codeLike(100000, 5));
    make("new", "1.0.0", "fw.bin");
    make("old", "0.9.0", "old.bin");
    ASSERT_EQ(tolvar({"install", "new"}).code, 0);

    const Outcome refused = tolvar({"install", "old"});
    EXPECT_EQ(refused.code, 2);
    const std::string board = "hub 101 (USB\\VID_FFFF&PID_5411\\TOLVAR-SIM-101)";
    // The time of the install differs with each run, so the comparison stops after the first two
    // digits of the year. The next check picks up behind the time, at its final Z.
    EXPECT_EQ(refused.err.rfind("tolvar: " + board + " has board-c 1.0.0, installed 20", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("Z, newer than this package's 0.9.0; --allow-older to install the older one\n"),
              std::string::npos) << refused.err;
    EXPECT_EQ(flash(0, 100000), codeLike(100000, 4));

    const Outcome older = tolvar({"install", "old", "--allow-older"});
    ASSERT_EQ(older.code, 0) << older.err;
    EXPECT_NE(older.out.find("Installing the older board-c 0.9.0 over board-c 1.0.0, installed "), std::string::npos)
        << older.out;
    EXPECT_EQ(flash(0, 100000), codeLike(100000, 5));

    // The same version again: only banks that do not hold their part are written.
    const nlohmann::json again = tolvar({"install", "old", "--json"}).json();
    EXPECT_EQ(again["exit_code"], 0) << again.dump();
    // The board now counts as having 0.9.0: the downgrade that was allowed became the version that
    // later installs are compared with.
    EXPECT_EQ(again["installed_before"]["version"], "0.9.0");
    ASSERT_EQ(again["banks"].size(), 2u);
    // Both banks held their part already, as the install just before wrote the same image.
    for (const nlohmann::json& bank : again["banks"]) EXPECT_EQ(bank["matched"], true) << bank.dump();
    const Outcome said = tolvar({"install", "old"});
    EXPECT_NE(said.out.find(board + " has board-c 0.9.0, installed "), std::string::npos) << said.out;
    EXPECT_NE(said.out.find(": banks that hold their part of the image already are left alone, as with "
                            "--skip-matching"),
              std::string::npos) << said.out;

    // A newer one goes ahead; the refused install did not count as one.
    ASSERT_EQ(tolvar({"install", "new"}).code, 0);
    EXPECT_EQ(flash(0, 100000), codeLike(100000, 4));
    const nlohmann::json records = tolvar({"history", "--json"}).json();
    // The six are new, old refused, old allowed, old twice more, and new again. The refusal is
    // among them, as the hub had been chosen by then, but with the outcome bad-input it does not
    // count as what the board has.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[1]["outcome"], "bad-input");
}

TEST_F(Packages, openssl_keys_sign_and_check_packages_and_openssl_checks_their_signatures) {
    // Fails early, with a hint, if one of the two programs is not installed; the steps further
    // down would otherwise fail in ways that are harder to read.
    ASSERT_EQ(shell("openssl version && command -v xxd").code, 0) << "scripts/install-deps installs openssl and xxd";
    // Beyond 64 KiB of manifest, so that OpenSSL proves the signatures of large ones too.
    create(manyBoards(1600));
    ASSERT_GT(std::filesystem::file_size(dir_ / "pkg/manifest.json"), 70000u);
    ASSERT_EQ(shell("openssl genpkey -algorithm ed25519 -out signer.key && "
                    "openssl pkey -in signer.key -pubout -out signer.pub").code, 0);
    sign("signer.key");
    const Outcome checked = tolvar({"package", "check", "pkg", "--trust", "signer.pub"});
    EXPECT_EQ(checked.code, 0) << checked.err;
    trust("signer.pub");
    EXPECT_EQ(tolvar({"package", "check", "pkg"}).code, 0);

    // The check with OpenSSL that docs/packages.md gives; and OpenSSL, signing the manifest with the same key, makes
    // the same signature (Ed25519 signatures are deterministic).
    const std::string raw =
        "sed -n 's/^ed25519-signature [0-9a-f]* //p' pkg/manifest.json.sig | xxd -r -p > manifest.sig";
    // -rawin hands OpenSSL the manifest itself and not a digest of it. The signature must be raw
    // bytes, so `raw` has to run first: it cuts away the label and the key id and turns the hex
    // digits into manifest.sig.
    const std::string verify =
        "openssl pkeyutl -verify -pubin -inkey signer.pub -rawin -in pkg/manifest.json -sigfile manifest.sig";
    const Outcome proven = shell(raw + " && " + verify);
    EXPECT_EQ(proven.code, 0) << proven.out;
    // shell() joins stderr to stdout, so an exact match also shows that no step in the chain
    // printed a warning.
    EXPECT_EQ(proven.out, "Signature Verified Successfully\n");
    EXPECT_EQ(shell("openssl pkeyutl -sign -inkey signer.key -rawin -in pkg/manifest.json -out openssl.sig && "
                    "cmp openssl.sig manifest.sig").code, 0);

    // keygen --pem writes a pair that OpenSSL reads, and that belongs together.
    const Outcome made = tolvar({"package", "keygen", "--pem", "line-3"});
    ASSERT_EQ(made.code, 0) << made.err;
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "line-3.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The exit code of a pipeline is that of its last command, here cmp. 0 means that the public
    // key derived from the secret one is byte for byte the one in line-3.pub.
    EXPECT_EQ(shell("openssl pkey -in line-3.key -pubout | cmp - line-3.pub").code, 0);
    sign("line-3.key");
    EXPECT_EQ(tolvar({"package", "check", "pkg", "--trust", "line-3.pub"}).code, 0);

    // A key in tolvar's own form becomes one for OpenSSL as docs/packages.md shows.
    keygen("text");
    sign("text.key");
    // printf writes the prefix without a newline, so that xxd reads it and the key's hex digits as
    // one run of bytes, which OpenSSL then takes as a DER key. `raw` runs again because the
    // package has a new signature since the last time.
    const Outcome converted = shell("(printf '302a300506032b6570032100'; sed -n 's/^ed25519-public //p' text.pub) | "
                                    "xxd -r -p | openssl pkey -pubin -inform DER -out signer.pub && " +
                                    raw + " && " + verify);
    EXPECT_EQ(converted.out, "Signature Verified Successfully\n");
    // signer.pub was written over by the conversion and now holds the key from text.pub. The tool
    // must accept a signature by text.key with it, although the key changed its form.
    EXPECT_EQ(tolvar({"package", "check", "pkg", "--trust", "signer.pub"}).code, 0);

    // A private key that other users can read is refused in either form.
    ASSERT_EQ(::chmod((dir_ / "signer.key").c_str(), 0640), 0);
    const Outcome open = tolvar({"package", "sign", "pkg", "--key", "signer.key"});
    // Mode 0640 opens the key to the group alone, not to others, and that is already enough for
    // the refusal.
    EXPECT_EQ(open.code, 2);
    EXPECT_EQ(open.err.rfind("tolvar: the secret key 'signer.key' can be read by other users (mode 0640)", 0), 0u)
        << open.err;
}

}  // namespace Tolvar::cli::e2e
