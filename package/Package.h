#pragma once

// A firmware package: a folder holding manifest.json, the files it names, and, once signed,
// manifest.json.sig. The manifest says which hubs the package is for, how the chip behind them
// is driven, what image goes where and how it is proven, and the PD firmware that goes with it:
//
//   {"schema": 1, "name": "board-c", "version": "2.1.0", "description": "...",
//    "match": ["USB\\VID_0BDA&PID_5411\\*"],
//    "chip": {"variant": 2, "flash_size": "0x100000", "address_bytes": 3,
//             "pin_share": "0x101C", "gpo_value": "0x1041", "speed": 0},
//    "image": {"file": "fw.bin", "format": "raw", "sha256": "...", "offset": "0x0",
//              "mode_mark": "0xF0000", "protect": true, "proof": "thorough"},
//    "pd": {"file": "pd.bin", "sha256": "...", "version": "0x0203", "gpio": 2}}
//
// Numbers are JSON integers or "0x" hexadecimal text. `description`, `image.format`,
// `image.mode_mark`, `pd` and `pd.gpio` may be left out (an image without a format is
// recognised by its content); `chip.pin_share` and `chip.gpo_value` belong to variants 2 and
// 4 alone, which need them. Every other key is required, and no other key is allowed.
//
// Schema 2 adds `image.proof`: "thorough" (every bank also proven over ranges that split its
// pages) or "default"; left out, the default. A tool that reads schema 1 only refuses a schema 2
// package rather than give its image a weaker proof than it asks for, so a package names
// schema 2 only when it carries the key; schema 1 packages are read as ever.
//
// Loading a package checks everything before anything is used: the signature over the
// manifest's bytes against the trusted keys, the schema, the paths of the files (inside the
// folder, links included) and the SHA-256 of each. One signature covers all the files, since
// the manifest carries their checksums.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tolvar::package {

/// The schema of a manifest without `image.proof`, and the newest, which may carry it.
inline constexpr int kSchema = 1;
inline constexpr int kProofSchema = 2;
inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kSignatureFile = "manifest.json.sig";
/// The largest manifest, in bytes: a larger one is refused unread, before its signature is
/// looked at. 2,500 hub patterns take about 125 KiB.
inline constexpr uint64_t kManifestMost = 1 << 20;

struct ChipSettings {
    int variant = 1;                     // 1 to 4
    uint64_t flashSize = 0;              // bytes, a whole number of 64 KiB banks
    int addressBytes = 3;                // 3, or 4 for parts over 16 MiB
    std::optional<uint16_t> pinShare;    // variants 2 and 4: the pin-share register's number
    std::optional<uint16_t> gpoValue;    // variants 2 and 4: the GPO value register's number
    int speed = 0;                       // I2C speed code, 0 to 255
    bool fourByte() const { return addressBytes == 4; }
};

struct ImageEntry {
    std::string file;                    // relative to the package folder, '/' between folders
    std::string sha256;                  // 64 lowercase hexadecimal digits, of the file as it is
    /// A raw image: the flash address of its first byte. The other formats: how far their
    /// addresses move. On a bank boundary.
    uint64_t offset = 0;
    std::optional<uint64_t> modeMark;    // where 0xAA 0x55 goes after the image
    bool protect = false;                // turn the software write protection on afterwards
    std::optional<bool> thorough;        // "proof": true for "thorough", false for "default"
    /// How the file is read: "raw", "ihex", "srec" or "elf"; empty: recognised by its content.
    std::string format;
};

struct PdEntry {
    std::string file;
    std::string sha256;
    uint16_t version = 0;                // the version the file carries
    std::optional<int32_t> gpio;         // GPIO held low during the update; none when empty
};

struct Manifest {
    int schema = kSchema;
    std::string name;
    std::string version;
    std::string description;             // empty: none
    std::vector<std::string> match;      // patterns on the hub's hardware identifier
    ChipSettings chip;
    ImageEntry image;
    std::optional<PdEntry> pd;

    /// Whether a hub with hardware identifier `hwId` is one the package is for.
    bool matches(std::string_view hwId) const;
};

/// Reads and checks a manifest's text: JSON, the schema, every key and value. Throws
/// package::Error naming the key. The files it names are not looked at.
Manifest parseManifest(std::string_view text);
/// The manifest as `tolvar package create` writes it: keys in a fixed order, two-space indent.
std::string manifestText(const Manifest& manifest);

/// Whether `hwId` matches `pattern`: '*' stands for any run of characters, '?' for one, and
/// letters compare without regard to case, as Windows compares device identifiers.
bool matchesHardwareId(std::string_view pattern, std::string_view hwId);

/// Which keys a signature must verify against.
struct TrustOptions {
    /// The public key files to trust (--trust FILE); when empty, every `*.pub` file in
    /// `keysFolder`.
    std::vector<std::filesystem::path> keyFiles;
    /// Empty: trusted-keys/ in the user's configuration folder.
    std::optional<std::filesystem::path> keysFolder;
    bool allowUnsigned = false;
    /// False: the signature is not looked at (signing a package again).
    bool checkSignature = true;
};

/// The trusted-keys folder of the user's configuration.
std::filesystem::path trustedKeysFolder();

struct SignatureCheck {
    bool signedByTrustedKey = false;     // false: unsigned, allowed by TrustOptions
    std::string keyId;                   // of the key that verified it
    std::string keyFile;                 // that key's file, as UTF-8
};

struct Package {
    std::filesystem::path folder;
    Manifest manifest;
    std::vector<uint8_t> manifestBytes;  // manifest.json as it was proven and read
    std::vector<uint8_t> image;          // the image file's bytes, proven by their SHA-256
    std::vector<uint8_t> pdFirmware;     // the PD firmware's bytes, when the manifest has one
    std::filesystem::path pdFile;        // where the PD firmware lies (the hub library reads it itself)
    SignatureCheck signature;

    bool matches(std::string_view hwId) const { return manifest.matches(hwId); }
};

/// Loads the package in `folder`: reads the manifest, checks its signature against the
/// trusted keys (or refuses it unsigned, unless allowed), its schema, the paths of its files
/// and their checksums, and returns it with the files' bytes. Throws package::Error, naming
/// the key or the file, for anything refused.
Package load(const std::filesystem::path& folder, const TrustOptions& trust);

}  // namespace Tolvar::package
