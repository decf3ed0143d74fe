// Bad input to the tool: every kind of bad image, file and argument ends with exit 2 and one
// line on stderr that names what is wrong, and touches no device. The simulator writes its log
// from the moment the hub library is initialised, so a run that leaves no log never bound it;
// the same input with no hub library at all must give the same answer, so it is checked before
// anything is loaded. (cli/tests/e2e/CommandsTest.cpp holds the cases whose messages the tool's
// own tests pin down; these are the rest.)

#include <sys/stat.h>

#include <algorithm>

#include "Harness.h"

namespace Tolvar::cli::e2e {

namespace {

// One row of the table: a command line and the complaint it must cause. The capitalised
// placeholders stand in args as whole elements, and arguments() swaps them for the names of files
// that SetUp() makes.
struct BadInput {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest demands.
    const char* name;
    // "IMG" is a 70 000-byte image, "EMPTY" a 0-byte file, "DIR" a folder, "FIFO" a named pipe,
    // "BADNAME" a file whose name is not UTF-8, "PDFW" a 2 KiB file of some other kind.
    std::vector<std::string> args;
    // Matched as a substring, in the plain run and in the JSON one alike. message() translates
    // only 'DIR', 'FIFO' and 'EMPTY', with their quotes, so a row using another placeholder must
    // leave the file's name out of its text.
    const char* message;  // a part of the one line on stderr
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of the bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// Many rows sit right on a limit, so change their numbers with care. A 64K flash ends at 0xFFFF,
// which makes offset 0x10000 the first one outside. In a 32M flash, offset 0x1FF0000 leaves 65536
// bytes, too few for the 70000 of IMG. A 1M flash has banks 0 to 15, so 16 is the first refused,
// and 4294967296 is one more than 32 bits hold. Rows that test one option give the others valid
// values, so that no other complaint comes first.
const BadInput kBadInputs[] = {
    // The image and other files.
    {"image_is_a_folder", {"flash", "DIR", "--variant", "1"}, "image 'DIR' is not a regular file"},
    {"image_is_a_fifo", {"flash", "FIFO", "--variant", "1"}, "image 'FIFO' is not a regular file"},
    {"image_is_a_device", {"verify", "/dev/zero", "--variant", "1"}, "image '/dev/zero' is not a regular file"},
    {"image_path_empty", {"flash", "", "--variant", "1"}, "cannot read image ''"},
    {"image_missing_for_verify", {"verify", "absent.bin", "--variant", "2"}, "cannot read image 'absent.bin'"},
    {"firmware_missing", {"pd", "update", "absent.bin"}, "cannot read firmware file 'absent.bin'"},
    {"firmware_empty", {"pd", "update", "EMPTY"}, "firmware file 'EMPTY' is empty (0 bytes)"},
    {"firmware_is_a_fifo", {"pd", "update", "FIFO"}, "firmware file 'FIFO' is not a regular file"},
    {"version_file_is_a_folder", {"pd", "version", "--file", "DIR"}, "firmware file 'DIR' is not a regular file"},
    {"firmware_name_not_utf8", {"pd", "update", "BADNAME"}, "is not valid UTF-8 text"},
    // Placement of the image and the mode mark.
    {"offset_beyond_flash", {"flash", "IMG", "--variant", "1", "--flash-size", "64K", "--offset", "0x10000"},
     "--offset 0x10000 lies beyond the 64 KiB flash (--flash-size)"},
    {"offset_beyond_3_byte", {"flash", "IMG", "--variant", "1", "--offset", "0x1000000"},
     "--offset 0x1000000 lies beyond the 16 MiB that 3-byte addresses reach"},
    {"offset_negative", {"flash", "IMG", "--variant", "1", "--offset", "-65536"}, "--offset '-65536' is not a number"},
    {"image_past_4_byte_flash",
     {"flash", "IMG", "--variant", "4", "--4byte", "--flash-size", "32M", "--offset", "0x1FF0000", "--pin-share",
      "0x101C", "--gpo-value", "0x1041"},
     "beyond the 32 MiB flash (--flash-size)"},
    {"mode_mark_last_byte_of_a_page", {"flash", "IMG", "--variant", "1", "--mode-mark", "0x300FF"},
     "--mode-mark 0x300FF is the last byte of a page"},
    {"mode_mark_beyond_16_MiB", {"flash", "IMG", "--variant", "1", "--mode-mark", "0x1000000"},
     "--mode-mark 0x1000000 lies beyond the end of the flash"},
    {"mode_mark_beyond_flash", {"verify", "IMG", "--variant", "1", "--flash-size", "1M", "--mode-mark", "0x100000"},
     "--mode-mark 0x100000 lies beyond the end of the flash"},
    // The chip options.
    {"variant_missing", {"flash", "IMG"}, "flash needs --variant 1, 2, 3 or 4"},
    {"variant_without_value", {"flash", "IMG", "--variant"}, "--variant"},
    {"variant_zero", {"flash", "IMG", "--variant", "0"}, "--variant 0 is not a chip variant"},
    {"variant_not_a_number", {"verify", "IMG", "--variant", "abc"}, "--variant abc is not a chip variant"},
    {"speed_too_large", {"flash", "IMG", "--variant", "1", "--speed", "256"}, "--speed 256 is too large"},
    {"speed_negative", {"flash", "IMG", "--variant", "1", "--speed", "-1"}, "--speed '-1' is not a number"},
    {"device_not_a_number", {"flash", "IMG", "--variant", "1", "--device", "abc"}, "--device 'abc' is neither a hub instance nor id:TEXT or path:TEXT"},
    {"device_too_large", {"crc", "0", "1", "--variant", "1", "--device", "4294967296"}, "--device '4294967296' is neither a hub instance nor id:TEXT or path:TEXT"},
    {"flash_size_zero", {"flash", "IMG", "--variant", "1", "--flash-size", "0"}, "--flash-size 0 is not a whole number of 64 KiB banks"},
    {"flash_size_not_banks", {"flash", "IMG", "--variant", "1", "--flash-size", "100"},
     "--flash-size 100 is not a whole number of 64 KiB banks"},
    {"flash_size_needs_4_byte", {"flash", "IMG", "--variant", "1", "--flash-size", "32M"}, "add --4byte"},
    {"flash_size_beyond_4_byte",
     {"flash", "IMG", "--variant", "4", "--4byte", "--flash-size", "8G", "--pin-share", "1", "--gpo-value", "2"},
     "--flash-size 8G is larger than the 4 GiB that 4-byte addresses reach"},
    {"protection_registers_missing", {"flash", "IMG", "--variant", "2"}, "variant 2 needs --pin-share and --gpo-value"},
    {"protection_register_half_given", {"erase", "0", "--variant", "4", "--gpo-value", "0x1041"},
     "variant 4 needs --pin-share and --gpo-value"},
    {"protection_registers_for_variant_1",
     {"flash", "IMG", "--variant", "1", "--pin-share", "0x101C", "--gpo-value", "0x1041"},
     "--pin-share and --gpo-value apply to variants 2 and 4 only"},
    {"protection_register_too_large",
     {"flash", "IMG", "--variant", "4", "--pin-share", "0x10000", "--gpo-value", "1"}, "--pin-share 0x10000 is too large"},
    // The other commands' arguments.
    {"erase_without_bank", {"erase", "--variant", "1"}, "BANK is required"},
    {"erase_bank_beyond_flash", {"erase", "16", "--variant", "1", "--flash-size", "1M"}, "BANK 16 is too large"},
    {"erase_bank_not_a_number", {"erase", "x", "--variant", "1"}, "BANK 'x' is not a number"},
    {"crc_end_below_start", {"crc", "0x200", "0x100", "--variant", "1"}, "END 0x000100 is below START 0x000200"},
    {"crc_end_beyond_3_byte", {"crc", "0", "0x1000000", "--variant", "1"}, "END 0x1000000 is too large"},
    {"crc_without_end", {"crc", "0", "--variant", "1"}, "END is required"},
    {"crc_expect_too_large", {"crc", "0", "0xFF", "--variant", "1", "--expect", "256"}, "--expect 256 is too large"},
    {"reset_all_without_variant", {"reset", "--all"}, "reset --all needs --variant"},
    {"pd_without_subcommand", {"pd"}, "pd needs 'update FILE' or 'version'"},
    {"pd_update_without_file", {"pd", "update"}, "FILE is required"},
    {"pd_gpio_not_a_number", {"pd", "update", "PDFW", "--gpio", "abc"}, "--gpio 'abc' is not a number"},
    {"unknown_command", {"bogus"}, "The following argument was not expected: bogus"},
    {"option_without_command", {"--variant", "1"}, "were not expected"},
    {"extra_argument", {"flash", "IMG", "--variant", "1", "extra.bin"}, "The following argument was not expected: extra.bin"},
    {"flash_option_on_verify", {"verify", "IMG", "--variant", "1", "--protect"},
     "The following argument was not expected: --protect"},
    {"empty_argument", {""}, "was not expected"},
};

// Every row runs as a test of its own, with its files made anew by SetUp(), so no row depends on
// what another left behind.
class BadInputs : public E2e, public ::testing::WithParamInterface<BadInput> {
protected:
    void SetUp() override {
        E2e::SetUp();
        // The simulator's log shows whether the hub library was ever initialised.
        configure({{"log", (dir_ / "sim.log").string()}});
        // The size matters: 70000 bytes are more than one 64 KiB bank, and image_past_4_byte_flash
        // relies on that to run over the end of the flash.
        file("img.bin", codeLike(70000, 7));
        file("pdfw.bin", codeLike(2048, 3));
        file("empty.bin", {});
        std::filesystem::create_directory(dir_ / "folder");
        // Nothing ever writes to this pipe, so a tool that opened it for plain blocking reading
        // would hang. The FIFO rows therefore also show that the file's type is checked before its
        // content is read.
        ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
        // The byte 0xFF occurs nowhere in valid UTF-8. The escape ends at the dot because a dot is
        // no hex digit; a letter from a to f in its place would be taken into the escape.
        // arguments() must spell the name the same way.
        file(std::string("name-\xff.bin"), {1, 2, 3});
    }

    // Works on a copy, as the row is shared and constant. Only an element equal to a placeholder
    // is replaced; options, numbers, /dev/zero and the empty string pass through unchanged.
    std::vector<std::string> arguments() const {
        std::vector<std::string> args = GetParam().args;
        for (std::string& arg : args) {
            if (arg == "IMG") arg = "img.bin";
            else if (arg == "EMPTY") arg = "empty.bin";
            else if (arg == "DIR") arg = "folder";
            else if (arg == "FIFO") arg = "pipe";
            else if (arg == "BADNAME") arg = "name-\xff.bin";
            else if (arg == "PDFW") arg = "pdfw.bin";
        }
        return args;
    }

    // The expected text with real file names in it: "image 'DIR' is not a regular file" becomes
    // "image 'folder' is not a regular file". The quotes are part of the search, so the same
    // letters elsewhere in a message stay as they are.
    std::string message() const {
        std::string text = GetParam().message;
        // Only the first entry spells out std::pair; it fixes the element type of the list, and
        // the others can then be plain braces.
        for (auto [placeholder, name] : {std::pair{"'DIR'", "'folder'"}, {"'FIFO'", "'pipe'"}, {"'EMPTY'", "'empty.bin'"}}) {
            if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, std::string(placeholder).size(), name);
        }
        return text;
    }
};

}  // namespace

// Each row runs three times: as plain text with and without the hub library, then with --json. All
// three must give exit code 2 and the same complaint.
TEST_P(BadInputs, exit_2_with_one_line_naming_it_and_touch_no_device) {
    const std::vector<std::string> args = arguments();
    for (const bool withHubLibrary : {true, false}) {
        SCOPED_TRACE(withHubLibrary ? "with the hub library" : "without a hub library");
        const Outcome run = tolvar(args, withHubLibrary);
        EXPECT_EQ(run.code, 2) << run.err << run.out;
        // Searching backwards from position 0 can match only at the start, so this asks for the
        // prefix and not just for its presence somewhere.
        EXPECT_EQ(run.err.rfind("tolvar: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(message()), std::string::npos) << run.err;
        // Exactly one newline means one finished line: a usage text after the message, or a
        // message without its line end, would fail here.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The log would stay in dir_ between the runs, so one written in the first pass fails the
        // second pass and the JSON check as well.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "sim.log")) << "the hub library was initialised";
        EXPECT_FALSE(stateSaved()) << "the simulator saved a chip's state";
    }

    std::vector<std::string> json = args;
    // Goes in front of everything because it belongs to the tool and not to a command, and some
    // rows, such as option_without_command, have no command at all.
    json.insert(json.begin(), "--json");
    const Outcome run = tolvar(json);
    const nlohmann::json doc = run.json();
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["exit_code"], 2);
    // Compared after parsing, so quotes or backslashes that JSON escapes in the message do not
    // disturb the search.
    EXPECT_NE(doc["error"].get<std::string>().find(message()), std::string::npos) << doc.dump(2);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sim.log"));
}

// The last argument names each case after its row instead of its index, so a row can be picked by
// name in a test filter and keeps that name when others are inserted before it.
INSTANTIATE_TEST_SUITE_P(Cases, BadInputs, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace Tolvar::cli::e2e
