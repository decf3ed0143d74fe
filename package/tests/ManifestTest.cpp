/*
 * Checks how manifest text is parsed and written back, how patterns match device identifiers, and
 * when a PD firmware update goes ahead, all in memory and without a package folder. The manifest
 * tests start from one valid JSON document and change it: a refusal case alters a single value and
 * expects a message that names the key, which works because the rest of the document is right.
 * Writing is checked by parsing the written text and writing it again, which must give the same
 * text. Matching and the update decision are tables of inputs with their expected results.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "package/Error.h"
#include "package/Package.h"
#include "package/PdGuard.h"
#include "tests/support/CaseNames.h"

namespace Tolvar::package {

namespace {

using nlohmann::json;

// Gives a fresh document on each call, so a test may change its own freely. It mixes the accepted
// notations on purpose: the offset is a JSON integer, other numbers are "0x" text, and the image's
// checksum has letters in both cases. In the raw string a double backslash is JSON's escape for
// one.
json validManifest() {
    return json::parse(R"({
      "schema": 1, "name": "board-c", "version": "2.1.0", "description": "rev C",
      "match": ["USB\\VID_0BDA&PID_5411\\*"],
      "chip": {"variant": 2, "flash_size": "0x100000", "address_bytes": 3,
               "pin_share": "0x101C", "gpo_value": "0x1041", "speed": 2},
      "image": {"file": "fw/image.bin", "sha256": "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF",
                "offset": 65536, "mode_mark": "0xF0000", "protect": true},
      "pd": {"file": "pd.bin", "sha256": "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100",
             "version": "0x0203", "gpio": 2}})");
}

// Returns the whole message, including the leading "manifest.json: ", or a fixed text when the
// manifest parses. Exceptions other than Error escape and fail the test.
std::string refusal(const std::string& text) {
    try {
        parseManifest(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "(accepted)";
}

// One way to spoil a manifest and the start of the message it must bring.
struct Refusal {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    const char* pointer;  // the value to change; empty: `value` is the whole manifest text
    json value;           // null with a pointer: the key is removed
    const char* message;  // what follows "manifest.json: "
};
TOLVAR_PRINTS_CASE_NAME(Refusal)

const json kRemove = nullptr;

// Limits are tried just past their edge: 256 for a speed of at most 255, 65536 for a 16-bit value,
// 0x18000 for one and a half banks. Changing the variant to 1 fails because the valid manifest
// still has a pin_share. The mark 0xFFFFF also ends a page, yet the message is about the end of
// the flash, so that check comes first. In "not_json" the text has 13 characters, so the parser
// stops at column 14.
const Refusal kRefusals[] = {
    {"not_json", "", "{\"schema\": 1,", "not valid JSON: parse error at line 1, column 14"},
    {"not_an_object", "", "[1]", "the manifest must be one JSON object"},
    {"number_beyond_a_double", "", "{\"schema\": 1e400}", "not valid JSON: number overflow parsing '1e400'"},
    {"key_twice", "", R"({"schema": 1, "chip": {"variant": 1, "variant": 2}})", "the key 'chip.variant' is given twice"},
    {"schema_missing", "/schema", kRemove, "'schema' is missing"},
    {"schema_3", "/schema", 3, "'schema' is 3; this tool reads packages of schema 1 and 2"},
    {"proof_in_schema_1", "/image/proof", "thorough", "'image.proof' belongs to schema 2: give \"schema\": 2"},
    {"unknown_key", "/colour", "red", "unknown key 'colour'; schema 1 has no such key"},
    {"unknown_nested_key", "/image/crc", 5, "unknown key 'image.crc'"},
    {"name_missing", "/name", kRemove, "'name' is missing"},
    {"name_empty", "/name", "", "'name' is empty"},
    {"name_not_text", "/name", 7, "'name' must be text in quotes"},
    {"name_two_lines", "/name", "a\nb", "'name' holds a control character"},
    {"version_missing", "/version", kRemove, "'version' is missing"},
    {"description_not_text", "/description", json::array(), "'description' must be text"},
    {"match_missing", "/match", kRemove, "'match' is missing"},
    {"match_empty", "/match", json::array(), "'match' must list at least one pattern"},
    {"match_not_text", "/match/0", 5, "'match[0]' must be text"},
    {"chip_not_object", "/chip", 2, "'chip' must be a JSON object"},
    {"variant_missing", "/chip/variant", kRemove, "'chip.variant' is missing"},
    {"variant_0", "/chip/variant", 0, "'chip.variant' is 0; it must be 1, 2, 3 or 4"},
    {"variant_5", "/chip/variant", 5, "'chip.variant' is 5; it must be 1, 2, 3 or 4"},
    {"pin_share_on_variant_1", "/chip/variant", 1, "'chip.pin_share' belongs to variants 2 and 4; variant 1 takes none"},
    {"variant_negative", "/chip/variant", -1, "'chip.variant' is -1; it cannot be negative"},
    {"variant_decimal_text", "/chip/variant", "2", "'chip.variant' must be a number: a JSON integer or \"0x\" hex"},
    {"hex_not_hex", "/chip/pin_share", "0x10G", "'chip.pin_share' must be a number"},
    {"address_bytes_5", "/chip/address_bytes", 2, "'chip.address_bytes' is 2; it must be 3, or 4"},
    {"flash_size_missing", "/chip/flash_size", kRemove, "'chip.flash_size' is missing"},
    {"flash_size_not_banks", "/chip/flash_size", "0x18000", "'chip.flash_size' is 0x18000; it must be a whole number of 64 KiB banks"},
    {"flash_size_zero", "/chip/flash_size", 0, "'chip.flash_size' is 0x0; it must be a whole number"},
    {"flash_size_beyond_3_bytes", "/chip/flash_size", "0x2000000", "'chip.flash_size' is \"0x2000000\", more than the 0x1000000"},
    {"flash_size_huge", "/chip/flash_size", "0x123456789ABCDEF01", "'chip.flash_size' is 0x123456789ABCDEF01, far too large"},
    {"pin_share_missing_for_2", "/chip/pin_share", kRemove, "'chip.pin_share' is missing; variant 2 needs"},
    {"gpo_value_over_16_bits", "/chip/gpo_value", 65536, "'chip.gpo_value' is 65536, more than the 0xFFFF"},
    {"speed_256", "/chip/speed", 256, "'chip.speed' is 256, more than the 255 it can be"},
    {"image_missing", "/image", kRemove, "'image' is missing"},
    {"image_file_missing", "/image/file", kRemove, "'image.file' is missing"},
    {"image_file_up", "/image/file", "../fw.bin", "'image.file' is '../fw.bin': each part between '/' must be a name"},
    {"image_file_up_inside", "/image/file", "fw/../../x.bin", "'image.file' is 'fw/../../x.bin': each part"},
    {"image_file_absolute", "/image/file", "/etc/passwd", "'image.file' is '/etc/passwd': name a file inside"},
    {"image_file_backslash", "/image/file", "fw\\image.bin", "'image.file' is 'fw\\image.bin': name a file inside"},
    {"image_file_drive", "/image/file", "C:fw.bin", "'image.file' is 'C:fw.bin': name a file inside"},
    {"image_file_empty_part", "/image/file", "fw//image.bin", "'image.file' is 'fw//image.bin': each part between '/' must"},
    {"image_sha256_short", "/image/sha256", "0011", "'image.sha256' must be the SHA-256 of the file: 64 hexadecimal"},
    {"image_sha256_not_hex", "/image/sha256", std::string(64, 'g'), "'image.sha256' must be the SHA-256"},
    {"offset_unaligned", "/image/offset", "0x1200", "'image.offset' is 0x001200, not on a 64 KiB bank boundary"},
    {"offset_beyond_flash", "/image/offset", "0x100000", "'image.offset' is 0x100000, beyond the flash of 0x100000 bytes"},
    {"mode_mark_end_of_page", "/image/mode_mark", "0xF00FF", "'image.mode_mark' is 0x0F00FF, the last byte of a page"},
    {"mode_mark_beyond_flash", "/image/mode_mark", "0xFFFFF", "'image.mode_mark' is 0x0FFFFF, beyond the end of the flash"},
    {"protect_missing", "/image/protect", kRemove, "'image.protect' is missing"},
    {"protect_not_bool", "/image/protect", "yes", "'image.protect' must be true or false"},
    {"pd_file_missing", "/pd/file", kRemove, "'pd.file' is missing"},
    {"pd_version_missing", "/pd/version", kRemove, "'pd.version' is missing"},
    {"pd_version_unread", "/pd/version", "0xFFFF", "'pd.version' is \"0xFFFF\", more than the 0xFFFE"},
    {"pd_same_file_as_image", "/pd/file", "fw/image.bin", "'pd.file' and 'image.file' name the same file"},
    {"pd_unknown_key", "/pd/speed", 1, "unknown key 'pd.speed'"},
};

/// The valid manifest in schema 2, with `proof` as its image's proof.
json proofManifest(const json& proof) {
    // The valid manifest is of schema 1, which refuses 'image.proof', so the schema has to be
    // raised along with it. Taking any JSON value lets a test pass one of the wrong type.
    json manifest = validManifest();
    manifest["schema"] = 2;
    manifest["image"]["proof"] = proof;
    return manifest;
}

// Holds no state of its own, so the cases do not depend on each other or on their order.
class ManifestRefusals : public ::testing::TestWithParam<Refusal> {};

}  // namespace

TEST_P(ManifestRefusals, name_the_key_and_what_is_wrong) {
    const Refusal& c = GetParam();
    std::string text;
    if (std::string(c.pointer).empty()) {
        // The text goes to the parser untouched, which is the only way to try broken JSON or a key
        // given twice: a json object could hold neither. The value must therefore be a JSON
        // string, or get() throws.
        text = c.value.get<std::string>();
    } else {
        json manifest = validManifest();
        const json::json_pointer pointer(c.pointer);
        // To remove "/chip/variant", the parent "/chip" is looked up and the key "variant" erased
        // from it; for "/schema" the parent is the whole document. The assignment in the other
        // branch creates a key that is not there yet, which is how the unknown keys get in.
        if (c.value.is_null()) manifest[pointer.parent_pointer()].erase(pointer.back());
        else manifest[pointer] = c.value;
        text = manifest.dump();
    }
    const std::string message = refusal(text);
    // Only the start is compared, so a row may leave out the rest of a long message.
    EXPECT_EQ(message.rfind(std::string("manifest.json: ") + c.message, 0), 0u) << message;
}

// Makes a separate test of each row, so one wrong message does not hide the others.
INSTANTIATE_TEST_SUITE_P(Cases, ManifestRefusals, ::testing::ValuesIn(kRefusals), testing::CaseName());

TEST(Manifest, reads_every_field_and_writes_what_it_reads) {
    // The document goes through dump(), so the parser sees text just as it would from a file.
    const Manifest manifest = parseManifest(validManifest().dump());
    EXPECT_EQ(manifest.name, "board-c");
    EXPECT_EQ(manifest.version, "2.1.0");
    EXPECT_EQ(manifest.description, "rev C");
    EXPECT_EQ(manifest.match, std::vector<std::string>{"USB\\VID_0BDA&PID_5411\\*"});
    EXPECT_EQ(manifest.chip.variant, 2);
    EXPECT_EQ(manifest.chip.flashSize, 0x100000u);
    // Three address bytes in the document, so four-byte addressing is off.
    EXPECT_FALSE(manifest.chip.fourByte());
    EXPECT_EQ(manifest.chip.pinShare, 0x101C);
    EXPECT_EQ(manifest.chip.gpoValue, 0x1041);
    EXPECT_EQ(manifest.chip.speed, 2);
    EXPECT_EQ(manifest.image.file, "fw/image.bin");
    EXPECT_EQ(manifest.image.sha256, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");  // lowered
    // Written as the plain integer 65536 in the document; both notations end up as the same
    // number.
    EXPECT_EQ(manifest.image.offset, 0x10000u);
    EXPECT_EQ(manifest.image.modeMark, 0xF0000u);
    EXPECT_TRUE(manifest.image.protect);
    // ASSERT, because the lines below reach into the optional and must not run when it is empty.
    ASSERT_TRUE(manifest.pd);
    EXPECT_EQ(manifest.pd->version, 0x0203);
    EXPECT_EQ(manifest.pd->gpio, 2);

    const std::string text = manifestText(manifest);
    EXPECT_NE(text.find("\"pin_share\": \"0x101C\""), std::string::npos) << text;
    // The integer 65536 comes back as hex, padded to six digits, so the text written need not look
    // like the text that was read.
    EXPECT_NE(text.find("\"offset\": \"0x010000\""), std::string::npos) << text;
    // What the writer produces must be a fixed point: parsed and written again, it does not change
    // by a single character.
    EXPECT_EQ(manifestText(parseManifest(text)), text);

    // The optional parts, left out, stay out.
    json minimal = validManifest();
    minimal.erase("description");
    minimal.erase("pd");
    minimal["image"].erase("mode_mark");
    // Replaces the whole chip object, which also drops pin_share and gpo_value. Variant 2 could
    // not do without pin_share, so the variant changes to 3. With four address bytes the bare
    // manifest also covers fourByte() being true.
    minimal["chip"] = {{"variant", 3}, {"flash_size", 0x1000000}, {"address_bytes", 4}, {"speed", 0}};
    const Manifest bare = parseManifest(minimal.dump());
    EXPECT_FALSE(bare.pd);
    EXPECT_FALSE(bare.image.modeMark);
    EXPECT_FALSE(bare.chip.pinShare);
    EXPECT_TRUE(bare.chip.fourByte());
    // The full 16 MiB must survive being written as hex and read back.
    EXPECT_EQ(parseManifest(manifestText(bare)).chip.flashSize, 0x1000000u);
    // A description that was not given must not turn up as an empty one in the text.
    EXPECT_EQ(manifestText(bare).find("description"), std::string::npos);
}

TEST(Manifest, schema_2_names_the_proof_the_image_gets_and_schema_1_is_read_as_ever) {
    EXPECT_EQ(parseManifest(proofManifest("thorough").dump()).image.thorough, true);
    EXPECT_EQ(parseManifest(proofManifest("default").dump()).image.thorough, false);
    json absent = proofManifest("thorough");
    // Schema 2 allows a proof but does not demand one.
    absent["image"].erase("proof");
    EXPECT_FALSE(parseManifest(absent.dump()).image.thorough);
    // Compares the whole message, so the list of accepted words is checked too.
    EXPECT_EQ(refusal(proofManifest("strong").dump()),
              "manifest.json: 'image.proof' is \"strong\"; it must be \"thorough\" or \"default\"");
    // A value of the wrong type gets a message about its type, not the list of accepted words.
    EXPECT_EQ(refusal(proofManifest(true).dump()), "manifest.json: 'image.proof' must be text in quotes");

    // Written as schema 2 only when it names a proof, so a tool of schema 1 takes the others.
    const std::string thorough = manifestText(parseManifest(proofManifest("thorough").dump()));
    EXPECT_NE(thorough.find("\"schema\": 2"), std::string::npos) << thorough;
    EXPECT_NE(thorough.find("\"proof\": \"thorough\""), std::string::npos) << thorough;
    // The proof and the raised schema number must both survive another round of reading and
    // writing.
    EXPECT_EQ(manifestText(parseManifest(thorough)), thorough);
    // The same writer, given a manifest without a proof, must stay at schema 1 and not mention the
    // key at all, as schema 1 would refuse it.
    const std::string plain = manifestText(parseManifest(validManifest().dump()));
    EXPECT_NE(plain.find("\"schema\": 1"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("proof"), std::string::npos) << plain;
}

TEST(Manifest, a_mode_mark_beyond_16_mib_is_refused_on_a_larger_part) {
    json manifest = validManifest();
    // A flash of 0x2000000 bytes needs four address bytes; with three, the flash size itself would
    // be refused first. The new chip has no pin_share, as variant 1 takes none.
    manifest["chip"] = {{"variant", 1}, {"flash_size", "0x2000000"}, {"address_bytes", 4}, {"speed", 0}};
    // The first address past 16 MiB, since the last one within is 0xFFFFFF. It still lies in the
    // 32 MiB flash, so the check against the end of the flash cannot be the one that objects.
    manifest["image"]["mode_mark"] = "0x1000000";
    EXPECT_EQ(refusal(manifest.dump()),
              "manifest.json: 'image.mode_mark' is 0x1000000, beyond the first 16 MiB, the only place a mode mark can go");
}

TEST(Matching, wildcards_and_case_as_windows_compares_device_identifiers) {
    const std::string id = "USB\\VID_0BDA&PID_5411\\6&2A1B3C4D&0&1";
    // A pattern has to cover the whole identifier. "PID_541?" fails because nothing covers what
    // follows the product number, while "*&?&1" fits, with '?' taking the 0 near the end.
    // "*&0&1*&0&1" needs "&0&1" twice and the identifier has it once, so the two parts may not
    // share the same characters.
    struct {
        const char* pattern;
        bool matches;
    } cases[] = {
        {"USB\\VID_0BDA&PID_5411\\6&2A1B3C4D&0&1", true},
        {"usb\\vid_0bda&pid_5411\\6&2a1b3c4d&0&1", true},
        {"USB\\VID_0BDA&PID_5411\\*", true},
        {"*PID_5411*", true},
        {"*", true},
        {"USB\\VID_0BDA&PID_54??\\*", true},
        {"USB\\VID_0BDA&PID_541?", false},       // '?' is one character, the rest must match too
        {"USB\\VID_0BDA&PID_5412\\*", false},
        {"USB\\VID_0BDA&PID_5411", false},       // no prefix match without '*'
        {"*&0&1*&0&1", false},
        {"*&?&1", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(matchesHardwareId(c.pattern, id), c.matches) << c.pattern;
    // '?' stands for one character, not one byte; letters beyond ASCII compare as they are.
    EXPECT_TRUE(matchesHardwareId("HUB-?", "HUB-\xC3\xA9"));
    // The two differ only as a capital and a small letter, so this shows that case is ignored for
    // ASCII alone.
    EXPECT_FALSE(matchesHardwareId("HUB-\xC3\x89", "HUB-\xC3\xA9"));
    // The two bytes are not valid UTF-8, and '*' must still pass over them. The literal is split
    // because B is a hex digit and would otherwise be read as part of the escape before it.
    EXPECT_TRUE(matchesHardwareId("A*B", "A\xFF\xFE" "B"));

    Manifest manifest = parseManifest(validManifest().dump());
    // One fitting pattern is enough: the first does not match the identifier, the second does.
    manifest.match = {"USB\\VID_FFFF*", "*PID_5411*"};
    EXPECT_TRUE(manifest.matches(id));
    // Neither pattern covers product 5400, so the manifest as a whole does not match.
    EXPECT_FALSE(manifest.matches("USB\\VID_0BDA&PID_5400\\1"));
}

TEST(PdGuard, same_is_skipped_older_is_refused_each_unless_allowed) {
    // Each permission opens one door only. Running and offering 0x0203 is skipped even with
    // allowOlder, and offering 0x0203 to a device on 0x0300 is refused even with allowReinstall. A
    // newer file needs neither.
    struct {
        // Versions compare as plain numbers, so 0x0300 is newer than 0x0203.
        uint16_t running, offered;
        bool allowOlder, allowReinstall;
        PdStep step;
        const char* message;
    } cases[] = {
        {0x0100, 0x0203, false, false, PdStep::Update, "0x0100 -> 0x0203"},
        {0x0203, 0x0203, false, false, PdStep::Skip, "the PD device already runs 0x0203; --allow-reinstall to flash it again"},
        {0x0203, 0x0203, true, false, PdStep::Skip, "the PD device already runs 0x0203; --allow-reinstall to flash it again"},
        {0x0203, 0x0203, false, true, PdStep::Update, "flashing 0x0203 again over the same version (--allow-reinstall)"},
        {0x0300, 0x0203, false, false, PdStep::Refuse,
         "the PD device runs 0x0300, newer than the file's 0x0203; --allow-older to install the older firmware"},
        {0x0300, 0x0203, false, true, PdStep::Refuse,
         "the PD device runs 0x0300, newer than the file's 0x0203; --allow-older to install the older firmware"},
        {0x0300, 0x0203, true, false, PdStep::Update, "installing the older 0x0203 over 0x0300 (--allow-older)"},
    };
    for (const auto& c : cases) {
        // The running version goes first and the offered one second. Both have the same type, so
        // swapping them would compile and turn the update from 0x0100 to 0x0203 into a refusal.
        const PdDecision decision = decidePdUpdate(c.running, c.offered, c.allowOlder, c.allowReinstall);
        EXPECT_EQ(decision.step, c.step) << c.message;
        // The whole message is compared, as it tells the user which option would change the
        // outcome.
        EXPECT_EQ(decision.message, c.message);
    }
}

}  // namespace Tolvar::package
