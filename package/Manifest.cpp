/*
 * Converts between the text of manifest.json and a Manifest, in both directions. parseManifest()
 * parses the JSON once, wraps each section in an Object that hands out values by key, and passes
 * them through strict readers for numbers, texts, checksums and paths. Order matters: the schema
 * comes first because it decides which keys are allowed, and the chip comes before the image
 * because offsets are judged against the flash size. A broken rule ends in refuse(), which throws,
 * so no partly checked Manifest is returned. manifestText() writes the same keys back under the
 * lowest schema that can express them.
 */
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "package/Digest.h"
#include "package/Error.h"
#include "package/Package.h"

namespace Tolvar::package {

namespace {

using nlohmann::json;

// The flash size and the image's offset must both be multiples of this.
constexpr uint64_t kBankSize = 0x10000;
// The mode mark's two bytes must lie within one such page.
constexpr uint64_t kPageSize = 0x100;
constexpr uint64_t kModeMarkReach = 1ull << 24;  // the mode mark takes three address bytes

// Being [[noreturn]], it lets callers use a value straight after the test that would have refused
// it, as required() does with its pointer.
[[noreturn]] void refuse(const std::string& reason) { throw Error("manifest.json: " + reason); }

std::string named(const std::string& key) { return "'" + key + "'"; }

// `digits` is the least width, filled with zeros: hex(0x1FC, 6) gives "0x0001FC", while a width of
// 0 adds no padding.
std::string hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

/// One JSON object of the manifest: the keys it may have, each taken once; any other is refused.
class Object {
public:
    Object(const json& value, std::string path) : value_(value), path_(std::move(path)) {
        if (!value_.is_object()) refuse(path_.empty() ? "the manifest must be one JSON object" : named(path_) + " must be a JSON object");
    }

    // The name used in messages: "speed" inside "chip" becomes "chip.speed", and at the top level
    // the name stands alone.
    std::string key(const char* name) const { return path_.empty() ? name : path_ + "." + name; }

    // Notes the name as known even when the key is absent. The result points into the JSON and is
    // null only for an absent key; a key set to JSON null comes back as a value, which the typed
    // readers then refuse.
    const json* optional(const char* name) {
        known_.insert(name);
        const auto it = value_.find(name);
        return it == value_.end() ? nullptr : &*it;
    }

    const json& required(const char* name) {
        const json* value = optional(name);
        if (!value) refuse(named(key(name)) + " is missing");
        return *value;
    }

    /// Refuses the keys that no optional() or required() asked for.
    void noOthers(int schema) const {
        // Has to run after the last optional() or required() of the section, since a key not yet
        // asked for counts as unknown.
        for (const auto& [name, _] : value_.items()) {
            if (!known_.count(name)) {
                refuse("unknown key " + named(key(name.c_str())) + "; schema " + std::to_string(schema) +
                       " has no such key");
            }
        }
    }

private:
    // A reference, so the JSON must outlive the Object. In parseManifest() all of them refer into
    // the one `document`.
    const json& value_;
    std::string path_;
    std::set<std::string> known_;
};

/// A JSON integer, or "0x" hexadecimal text, at most `max`.
uint64_t number(const json& value, const std::string& key, uint64_t max) {
    uint64_t result = 0;
    bool read = false;
    // The parser stores integers without a minus sign as unsigned, so the branch after this one
    // sees those written with it. A fraction or exponent, such as 1.0 or 1e3, matches neither
    // branch and is refused below.
    if (value.is_number_unsigned()) {
        result = value.get<uint64_t>();
        read = true;
    } else if (value.is_number_integer()) {
        refuse(named(key) + " is " + value.dump() + "; it cannot be negative");
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // from_chars() takes no "0x" itself, so the prefix is tested here and skipped. Text
        // without it, such as "4124", is refused rather than read as decimal.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), result, 16);
            if (error == std::errc::result_out_of_range) refuse(named(key) + " is " + text + ", far too large");
            // The whole text must be consumed: "0x10G" stops at the G and does not count as a
            // number.
            read = error == std::errc() && end == text.data() + text.size();
        }
    }
    if (!read) refuse(named(key) + " must be a number: a JSON integer or \"0x\" hexadecimal text such as \"0x101C\"");
    if (result > max) {
        // Small limits read better in decimal (255), addresses and sizes in hexadecimal.
        const std::string most = max <= 255 ? std::to_string(max) : hex(max, 0);
        refuse(named(key) + " is " + value.dump() + ", more than the " + most + " it can be");
    }
    return result;
}

// The limit counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
std::string plainText(const json& value, const std::string& key, size_t most, bool mayBeEmpty = false) {
    if (!value.is_string()) refuse(named(key) + " must be text in quotes");
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() && !mayBeEmpty) refuse(named(key) + " is empty");
    if (text.size() > most) refuse(named(key) + " is longer than " + std::to_string(most) + " bytes");
    // Unsigned, because with a signed char the bytes of UTF-8 sequences from 0x80 up would be
    // negative and pass for control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) refuse(named(key) + " holds a control character; write it on one line of plain text");
    }
    return text;
}

bool boolean(const json& value, const std::string& key) {
    if (!value.is_boolean()) refuse(named(key) + " must be true or false");
    return value.get<bool>();
}

// Takes either letter case and returns lower case, because the loader compares checksums as text.
std::string checksum(const json& value, const std::string& key) {
    const std::string digits = plainText(value, key, 64);
    if (!parseHex(digits, 32)) refuse(named(key) + " must be the SHA-256 of the file: 64 hexadecimal digits");
    std::string lower = digits;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    return lower;
}

/// A file of the package: a relative path with '/' between folders that stays inside the
/// folder by its names alone (links are looked at when the file is read).
std::string filePath(const json& value, const std::string& key) {
    const std::string path = plainText(value, key, 1024);
    // front() needs a text that is not empty, which plainText() has ensured. Backslash and colon
    // are refused on every platform, as Windows would read them as a folder separator or a drive.
    if (path.front() == '/' || path.find('\\') != std::string::npos || path.find(':') != std::string::npos) {
        refuse(named(key) + " is '" + path + "': name a file inside the package folder, relative to it, with '/' " +
               "between folders");
    }
    // The `<=` makes a trailing '/' visible. For "fw/" the first part ends at 2 and start becomes
    // 3, the size, so one more turn finds an empty part and refuses it. For "fw/a.bin" start goes
    // 0, 3, 9 and the loop ends past the size of 8.
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") {
            refuse(named(key) + " is '" + path + "': each part between '/' must be a name (not empty, '.' or '..'), " +
                   "so that the file lies inside the package folder");
        }
        start = end + 1;
    }
    return path;
}

/// The manifest's JSON, refusing a key given twice in one object: a reader that took the
/// first of the two would see another package than one that took the last.
json parseJson(std::string_view text) {
    // One object or array that is still open. The key set belongs to a single object, so the same
    // name in two different objects is no duplicate; `key` is the latest key, from which the path
    // is built.
    struct Frame {
        bool object = false;
        std::set<std::string> keys;
        std::string key;
    };
    std::vector<Frame> frames;
    std::string twice;
    // Only watches the parse: returning true keeps every value. A duplicate is noted here and
    // refused after the parse, so a syntax error further on is reported instead of it.
    const auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: frames.push_back({true, {}, {}}); break;
            case json::parse_event_t::array_start: frames.push_back({false, {}, {}}); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end: frames.pop_back(); break;
            case json::parse_event_t::key:
                frames.back().key = parsed.get<std::string>();
                // Only the first duplicate is kept. In {"chip":{"speed":1,"speed":2}} the open
                // frames hold "chip" and "speed", which gives "chip.speed"; arrays have no key and
                // add nothing to the path.
                if (!frames.back().keys.insert(frames.back().key).second && twice.empty()) {
                    for (const Frame& frame : frames) {
                        if (frame.object) twice += (twice.empty() ? "" : ".") + frame.key;
                    }
                }
                break;
            case json::parse_event_t::value: break;
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception& e) {  // a syntax error, or a number beyond a double
        std::string what = e.what();
        // The library's messages start with a bracketed exception name and number, which is cut
        // off to leave the readable part.
        if (const size_t bracket = what.find("] "); bracket != std::string::npos) what.erase(0, bracket + 2);
        refuse("not valid JSON: " + what);
    }
    if (!twice.empty()) refuse("the key " + named(twice) + " is given twice");
    return value;
}

// The fields are read in an order they depend on: the address width before the flash size it
// limits, and the variant before the pin registers it calls for.
ChipSettings chipSettings(Object& chip, int schema) {
    ChipSettings settings;
    // Read with the widest limit so that the message below, which lists the choices, answers any
    // wrong number, and tested before the narrowing to int.
    const uint64_t variant = number(chip.required("variant"), chip.key("variant"), std::numeric_limits<uint64_t>::max());
    if (variant < 1 || variant > 4) {
        refuse(named(chip.key("variant")) + " is " + std::to_string(variant) + "; it must be 1, 2, 3 or 4");
    }
    settings.variant = static_cast<int>(variant);
    settings.addressBytes = static_cast<int>(number(chip.required("address_bytes"), chip.key("address_bytes"), 4));
    if (settings.addressBytes != 3 && settings.addressBytes != 4) {
        refuse(named(chip.key("address_bytes")) + " is " + std::to_string(settings.addressBytes) +
               "; it must be 3, or 4 for flash parts over 16 MiB");
    }
    // The limit is the address space, 4 GiB or 16 MiB. A size equal to it is accepted, since the
    // last address is one less: 0x1000000 fits three address bytes.
    const uint64_t space = settings.fourByte() ? 1ull << 32 : 1ull << 24;
    settings.flashSize = number(chip.required("flash_size"), chip.key("flash_size"), space);
    // Zero needs its own test because it is a multiple of the bank size. 0x18000 leaves 0x8000 and
    // is refused.
    if (settings.flashSize == 0 || settings.flashSize % kBankSize != 0) {
        refuse(named(chip.key("flash_size")) + " is " + hex(settings.flashSize, 0) +
               "; it must be a whole number of 64 KiB banks (0x10000)");
    }
    // The pin registers are required for variants 2 and 4 and refused for the others, so a key
    // that would have no effect is not silently accepted.
    const bool takesPins = settings.variant == 2 || settings.variant == 4;
    for (const char* name : {"pin_share", "gpo_value"}) {
        const json* value = chip.optional(name);
        if (!value && takesPins) {
            refuse(named(chip.key(name)) + " is missing; variant " + std::to_string(settings.variant) +
                   " needs the indirect register numbers pin_share and gpo_value");
        }
        if (value && !takesPins) {
            refuse(named(chip.key(name)) + " belongs to variants 2 and 4; variant " +
                   std::to_string(settings.variant) + " takes none: remove it");
        }
        if (value) {
            // The first letter of the name chooses the member that is set, so a further name in
            // the list above would need another way to choose.
            const auto reg = static_cast<uint16_t>(number(*value, chip.key(name), 0xFFFF));
            (name[0] == 'p' ? settings.pinShare : settings.gpoValue) = reg;
        }
    }
    settings.speed = static_cast<int>(number(chip.required("speed"), chip.key("speed"), 255));
    chip.noOthers(schema);
    return settings;
}

// `chip` must have been checked already: the limits on the offset and the mode mark come from its
// flash size.
ImageEntry imageEntry(Object& image, const ChipSettings& chip, int schema) {
    ImageEntry entry;
    entry.file = filePath(image.required("file"), image.key("file"));
    // When left out, the format stays empty, and the loader then applies the size limit for
    // encoded files, not the one for raw bytes.
    if (const json* format = image.optional("format")) {
        entry.format = plainText(*format, image.key("format"), 8);
        if (!std::set<std::string>{"raw", "ihex", "srec", "elf"}.count(entry.format)) {
            refuse(named(image.key("format")) + " is \"" + entry.format + "\"; it must be \"raw\", \"ihex\" (Intel "
                   "HEX), \"srec\" (Motorola S-record) or \"elf\", or left out to recognise the file by its content");
        }
    }
    entry.sha256 = checksum(image.required("sha256"), image.key("sha256"));
    entry.offset = number(image.required("offset"), image.key("offset"), std::numeric_limits<uint64_t>::max());
    // An offset equal to the flash size is refused too. Together with the bank rule below this
    // leaves at least one whole bank, which the loader relies on when it subtracts the two.
    if (entry.offset >= chip.flashSize) {
        refuse(named(image.key("offset")) + " is " + hex(entry.offset, 6) + ", beyond the flash of " +
               hex(chip.flashSize, 0) + " bytes ('chip.flash_size')");
    }
    if (entry.offset % kBankSize != 0) {
        refuse(named(image.key("offset")) + " is " + hex(entry.offset, 6) + ", not on a 64 KiB bank boundary");
    }
    if (const json* mark = image.optional("mode_mark")) {
        entry.modeMark = number(*mark, image.key("mode_mark"), std::numeric_limits<uint64_t>::max());
        // The mark is two bytes long, so the address after it must also be inside. In a flash of
        // 0x100000 bytes 0xFFFFE passes this test and 0xFFFFF does not.
        if (*entry.modeMark + 1 >= std::min(chip.flashSize, kModeMarkReach)) {
            refuse(named(image.key("mode_mark")) + " is " + hex(*entry.modeMark, 6) + ", beyond " +
                   (chip.flashSize <= kModeMarkReach ? std::string("the end of the flash ('chip.flash_size')")
                                                     : std::string("the first 16 MiB, the only place a mode mark can go")));
        }
        // 0x1FF leaves 0xFF and is refused; 0x1FE is accepted, as its second byte is the last of
        // the page. The largest 64-bit value, whose sum above comes out as 0, is refused here as
        // well.
        if (*entry.modeMark % kPageSize == kPageSize - 1) {
            refuse(named(image.key("mode_mark")) + " is " + hex(*entry.modeMark, 6) +
                   ", the last byte of a page: its second byte would wrap to the start of the page");
        }
    }
    entry.protect = boolean(image.required("protect"), image.key("protect"));
    if (const json* proof = image.optional("proof")) {
        if (schema < kProofSchema) {
            refuse(named(image.key("proof")) + " belongs to schema 2: give \"schema\": 2 with it");
        }
        {
            const std::string kind = plainText(*proof, image.key("proof"), 16);
            if (kind != "thorough" && kind != "default") {
                refuse(named(image.key("proof")) + " is \"" + kind + "\"; it must be \"thorough\" or \"default\"");
            }
            // Three states: unset when the key is absent, true for "thorough", false for a
            // "default" that was written out. manifestText() keeps them apart.
            entry.thorough = kind == "thorough";
        }
    }
    image.noOthers(schema);
    return entry;
}

PdEntry pdEntry(Object& pd, int schema) {
    PdEntry entry;
    entry.file = filePath(pd.required("file"), pd.key("file"));
    entry.sha256 = checksum(pd.required("sha256"), pd.key("sha256"));
    // 0xFFFF is what a version read that failed reports; no firmware carries it.
    entry.version = static_cast<uint16_t>(number(pd.required("version"), pd.key("version"), 0xFFFE));
    // The limit is the largest int32_t, so the cast cannot change the value.
    if (const json* gpio = pd.optional("gpio")) {
        entry.gpio = static_cast<int32_t>(number(*gpio, pd.key("gpio"), std::numeric_limits<int32_t>::max()));
    }
    pd.noOthers(schema);
    return entry;
}

}  // namespace

Manifest parseManifest(std::string_view text) {
    const json document = parseJson(text);
    Object top(document, "");
    Manifest manifest;
    const json& schema = top.required("schema");
    // Only a JSON integer will do here, not the hexadecimal text number() takes. The range is
    // tested at 64 bits, before the cast to int.
    if (!schema.is_number_unsigned() || schema.get<uint64_t>() < kSchema || schema.get<uint64_t>() > kProofSchema) {
        refuse("'schema' is " + schema.dump() + "; this tool reads packages of schema 1 and 2: update tolvar, "
               "or make the package with this one");
    }
    manifest.schema = static_cast<int>(schema.get<uint64_t>());
    manifest.name = plainText(top.required("name"), "name", 128);
    manifest.version = plainText(top.required("version"), "version", 64);
    // The one text that may be empty; manifestText() leaves an empty one out.
    if (const json* description = top.optional("description")) {
        manifest.description = plainText(*description, "description", 4096, true);
    }
    const json& match = top.required("match");
    if (!match.is_array() || match.empty()) {
        refuse("'match' must list at least one pattern of the hardware identifiers of the hubs the package is "
               "for, such as [\"USB\\\\VID_0BDA&PID_5411\\\\*\"]");
    }
    // The index goes into the name, so a message points at the entry, such as 'match[0]'.
    for (size_t i = 0; i < match.size(); ++i) {
        manifest.match.push_back(plainText(match[i], "match[" + std::to_string(i) + "]", 512));
    }
    Object chip(top.required("chip"), "chip");
    manifest.chip = chipSettings(chip, manifest.schema);
    Object image(top.required("image"), "image");
    manifest.image = imageEntry(image, manifest.chip, manifest.schema);
    if (const json* pd = top.optional("pd")) {
        Object entry(*pd, "pd");
        manifest.pd = pdEntry(entry, manifest.schema);
        if (manifest.pd->file == manifest.image.file) refuse("'pd.file' and 'image.file' name the same file");
    }
    // Comes last, once 'pd' has been asked for; otherwise that optional key would be refused as
    // unknown.
    top.noOthers(manifest.schema);
    return manifest;
}

// Writes the keys in the order they are added here, which ordered_json keeps. It does not check
// values against the parser's rules, and it ignores manifest.schema, working the number out from
// the content.
std::string manifestText(const Manifest& manifest) {
    using ordered = nlohmann::ordered_json;
    // Six digits cover three address bytes and eight cover four: 0x10000 becomes "0x010000" and
    // 0x1000000 becomes "0x01000000".
    const auto address = [](uint64_t value) { return hex(value, value > 0xFFFFFF ? 8 : 6); };
    ordered chip = {{"variant", manifest.chip.variant},
                    {"flash_size", hex(manifest.chip.flashSize, 0)},
                    {"address_bytes", manifest.chip.addressBytes}};
    // Written only when set, since the parser refuses pin registers for variants that take none.
    if (manifest.chip.pinShare) chip["pin_share"] = hex(*manifest.chip.pinShare, 4);
    if (manifest.chip.gpoValue) chip["gpo_value"] = hex(*manifest.chip.gpoValue, 4);
    chip["speed"] = manifest.chip.speed;
    ordered image = {{"file", manifest.image.file}};
    if (!manifest.image.format.empty()) image["format"] = manifest.image.format;
    image["sha256"] = manifest.image.sha256;
    image["offset"] = address(manifest.image.offset);
    if (manifest.image.modeMark) image["mode_mark"] = address(*manifest.image.modeMark);
    image["protect"] = manifest.image.protect;
    if (manifest.image.thorough) image["proof"] = *manifest.image.thorough ? "thorough" : "default";
    // Schema 1 where it says all: a tool that reads only schema 1 still takes the package.
    const int schema = manifest.image.thorough ? kProofSchema : kSchema;
    ordered document = {{"schema", schema}, {"name", manifest.name}, {"version", manifest.version}};
    if (!manifest.description.empty()) document["description"] = manifest.description;
    document["match"] = manifest.match;
    document["chip"] = chip;
    document["image"] = image;
    if (manifest.pd) {
        ordered pd = {{"file", manifest.pd->file}, {"sha256", manifest.pd->sha256},
                      {"version", hex(manifest.pd->version, 4)}};
        if (manifest.pd->gpio) pd["gpio"] = *manifest.pd->gpio;
        document["pd"] = pd;
    }
    // The library checks text encoding when it writes, not when a value is stored, so bytes that
    // are not UTF-8 first show up as a type_error from dump().
    try {
        return document.dump(2) + "\n";
    } catch (const ordered::type_error&) {
        throw Error("the texts of a package must be UTF-8: check the name, version, description, patterns and file names");
    }
}

}  // namespace Tolvar::package
