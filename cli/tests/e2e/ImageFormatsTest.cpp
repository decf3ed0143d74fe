// Image files of every format through the built tool: Intel HEX, S-record and ELF made by
// objcopy from a raw binary flash to the same bytes as the binary itself; a damaged file is
// refused by its line; and the plan names what each touched bank loses.

#include <cstdlib>
#include <fstream>

#include "Harness.h"

namespace Tolvar::cli::e2e {

namespace {

constexpr uint64_t kPart = 1 << 20;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class ImageFiles : public E2e {
protected:
    void SetUp() override {
        E2e::SetUp();
        configure({{"chip", {{"variant", 1}, {"flash_size", kPart}}}});
        image_ = codeLike(150 * 1024 + 77, 11);
        std::fill_n(image_.begin() + 0x9000, 0x2000, 0xFF);
        raw_ = file("fw.bin", image_);
    }

    /// objcopy's copy of fw.bin in `format`, its data at `address`.
    std::string objcopy(const std::string& format, const std::string& name, uint64_t address = 0) const {
        const std::string out = (dir_ / name).string();
        const std::string command = std::string(TOLVAR_E2E_OBJCOPY) + " -I binary -O " + format +
                                    " --change-addresses " + std::to_string(address) + " '" + raw_ + "' '" + out + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }

    Outcome flashed(const std::vector<std::string>& args) const {
        return tolvar(join({{"flash"}, args, {"--variant", "1", "--flash-size", "1M"}}));
    }

    std::vector<uint8_t> image_;
    std::string raw_;
};

}  // namespace

TEST_F(ImageFiles, hex_srecord_and_elf_flash_to_the_bytes_of_the_raw_binary_at_their_addresses) {
    // Other data around and in the banks the image will take, so that every byte of the part
    // shows what the job changed.
    const std::string other = file("other.bin", codeLike(kPart, 5));
    ASSERT_EQ(flashed({other}).code, 0);
    const Outcome raw = flashed({raw_, "--offset", "0x20000"});
    ASSERT_EQ(raw.code, 0) << raw.err;
    const std::vector<uint8_t> expected = flash(0, kPart);
    EXPECT_NE(raw.out.find("bank 4: 0x04584D-0x04FFFF erased, not in the image\n"), std::string::npos) << raw.out;

    const struct {
        std::string file;
        std::vector<std::string> more;
    } cases[] = {
        {objcopy("ihex", "fw.hex", 0x20000), {}},
        {objcopy("srec", "fw.srec", 0x20000), {}},
        {objcopy("elf32-little", "fw.elf", 0x20000), {}},
        {objcopy("ihex", "at-zero.hex"), {"--offset", "0x20000"}},  // the offset moves its addresses
    };
    for (const auto& c : cases) {
        ASSERT_EQ(flashed({other}).code, 0);
        const Outcome run = flashed(join({{c.file}, c.more}));
        ASSERT_EQ(run.code, 0) << c.file << ": " << run.err;
        EXPECT_TRUE(flash(0, kPart) == expected) << c.file;
        EXPECT_NE(run.out.find("(150.1 KiB at 0x020000)"), std::string::npos) << run.out;
        const Outcome verified = tolvar(join({{"verify", c.file, "--variant", "1"}, c.more}));
        EXPECT_EQ(verified.code, 0) << c.file << ": " << verified.err;
    }
    const nlohmann::json plan = tolvar({"--json", "flash", cases[1].file, "--variant", "1", "--dry-run"}).json();
    EXPECT_EQ(plan["image"]["format"], "srec");
    EXPECT_EQ(plan["image"]["segments"], nlohmann::json::parse(R"([{"first": 131072, "last": 284748}])"));
}

TEST_F(ImageFiles, a_damaged_file_is_refused_by_its_line_and_nothing_is_touched) {
    std::string text = contents(objcopy("ihex", "fw.hex"));
    size_t line17 = 0;
    for (int i = 0; i < 16; ++i) line17 = text.find('\n', line17) + 1;
    text[line17 + 9] = text[line17 + 9] == '0' ? '1' : '0';  // a data digit of line 17
    const Outcome bad = flashed({file("bad.hex", bytesOf(text))});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err.rfind("tolvar: " + (dir_ / "bad.hex").string() + " line 17: its checksum is 0x", 0), 0u) << bad.err;
    EXPECT_FALSE(stateSaved());

    // Text that starts as Intel HEX but is not: refused too, with the way to flash it as it is.
    const Outcome notes = flashed({file("notes.hex", bytesOf(":10000000 a note, not a record\n"))});
    EXPECT_EQ(notes.code, 2);
    EXPECT_NE(notes.err.find("line 1: not an Intel HEX record"), std::string::npos) << notes.err;
    EXPECT_NE(notes.err.find("give --format raw"), std::string::npos);
    const Outcome past = flashed({objcopy("ihex", "high.hex", 0xF8000)});
    EXPECT_EQ(past.code, 2);
    EXPECT_NE(past.err.find("reaches beyond the 1 MiB flash (--flash-size)"), std::string::npos) << past.err;
    EXPECT_FALSE(stateSaved());
}

TEST_F(ImageFiles, format_raw_flashes_a_hex_files_text_and_a_binary_that_starts_with_a_colon_stays_raw) {
    const std::string hex = objcopy("ihex", "fw.hex");
    const Outcome asText = flashed({hex, "--format", "raw"});
    ASSERT_EQ(asText.code, 0) << asText.err;
    const std::string text = contents(hex);
    EXPECT_TRUE(flash(0, text.size()) == bytesOf(text));

    std::vector<uint8_t> colon = image_;
    colon[0] = ':';
    const Outcome binary = flashed({file("colon.bin", colon)});
    ASSERT_EQ(binary.code, 0) << binary.err;
    EXPECT_TRUE(flash(0, colon.size()) == colon);
    EXPECT_EQ(flashed({hex, "--format", "hex"}).code, 2);
}

TEST_F(ImageFiles, the_plan_names_what_each_touched_bank_loses_and_the_banks_left_alone) {
    const std::string small = file("small.bin", std::vector<uint8_t>(image_.begin(), image_.begin() + 1000));
    const Outcome dry = tolvar({"flash", small, "--offset", "0x40000", "--dry-run", "--variant", "1"}, false);
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("\n  bank 4: 0x0403E8-0x04FFFF erased, not in the image\n"), std::string::npos) << dry.out;
    const nlohmann::json plan =
        tolvar({"--json", "flash", small, "--offset", "0x40000", "--dry-run", "--variant", "1"}, false).json();
    EXPECT_EQ(plan["banks"][0]["erased_outside"], nlohmann::json::parse(R"([{"first": 263144, "last": 327679}])"));

    // A HEX file of two pieces: the banks between them keep what they hold.
    const std::vector<uint8_t> between = codeLike(0x20000, 8);
    ASSERT_EQ(flashed({file("between.bin", between), "--offset", "0x30000"}).code, 0);
    const std::string first = objcopy("ihex", "first.hex");
    std::string two = contents(first);
    two.erase(two.rfind(":00000001FF"));
    two += contents(objcopy("ihex", "second.hex", 0x60000));
    const std::string pieces = file("pieces.hex", bytesOf(two));
    const Outcome planned = tolvar({"flash", pieces, "--dry-run", "--variant", "1", "--flash-size", "1M"}, false);
    ASSERT_EQ(planned.code, 0) << planned.err;
    EXPECT_NE(planned.out.find("bytes in 2 segments: 0x000000-0x02584C, 0x060000-0x08584C"), std::string::npos)
        << planned.out;
    EXPECT_NE(planned.out.find("\n  banks 3 to 5 hold none of the image: left alone\n"), std::string::npos);
    const Outcome run = flashed({pieces});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(flash(0x30000, between.size()) == between);
}

TEST_F(ImageFiles, a_package_carries_its_image_format_and_installs_it) {
    const std::string srec = objcopy("srec", "fw.srec", 0x10000);
    const Outcome created = tolvar({"package", "create", "pkg", "--name", "board", "--firmware-version", "1",
                                    "--image", srec, "--variant", "1", "--match", "USB\\VID_FFFF&PID_5411\\*",
                                    "--flash-size", "1M"},
                                   false);
    ASSERT_EQ(created.code, 0) << created.err;
    const nlohmann::json manifest = nlohmann::json::parse(contents((dir_ / "pkg/manifest.json").string()));
    EXPECT_EQ(manifest["image"]["format"], "srec");
    const Outcome checked = tolvar({"package", "check", "pkg", "--allow-unsigned"}, false);
    EXPECT_NE(checked.out.find("image fw.srec (Motorola S-record): 150.1 KiB at 0x010000-0x03584C (banks 1 to 3)"),
              std::string::npos)
        << checked.out;
    const Outcome installed = tolvar({"install", "pkg", "--allow-unsigned"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_TRUE(flash(0x10000, image_.size()) == image_);
    // The manifest's format is how the file is read: wrong, the package is refused before any
    // board is looked at.
    std::string text = contents((dir_ / "pkg/manifest.json").string());
    text.replace(text.find("\"srec\""), 6, "\"ihex\"");
    std::ofstream(dir_ / "pkg/manifest.json", std::ios::trunc) << text;
    for (const std::vector<std::string>& command : {std::vector<std::string>{"install", "pkg", "--allow-unsigned"},
                                                    {"station", "pkg", "--allow-unsigned", "--count", "1"}}) {
        const Outcome wrong = tolvar(command);
        EXPECT_EQ(wrong.code, 2) << command[0];
        EXPECT_NE(wrong.err.find("package 'pkg' refused: fw.srec line 1: not an Intel HEX record"), std::string::npos)
            << wrong.err;
    }
    // A raw binary recognised as raw keeps the manifest as before; a damaged file makes no package.
    ASSERT_EQ(tolvar({"package", "create", "raw-pkg", "--name", "board", "--firmware-version", "1", "--image", raw_,
                      "--variant", "1", "--match", "*", "--flash-size", "1M"},
                     false)
                  .code,
              0);
    EXPECT_FALSE(nlohmann::json::parse(contents((dir_ / "raw-pkg/manifest.json").string()))["image"].contains("format"));
    std::string damaged = contents(srec);
    char& digit = damaged[damaged.find('\n') + 12];
    digit = digit == '0' ? '1' : '0';
    const Outcome refused = tolvar({"package", "create", "bad-pkg", "--name", "board", "--firmware-version", "1",
                                    "--image", file("bad.srec", bytesOf(damaged)), "--variant", "1", "--match", "*",
                                    "--flash-size", "1M"},
                                   false);
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("bad.srec line 2: its checksum is"), std::string::npos) << refused.err;
}

}  // namespace Tolvar::cli::e2e
