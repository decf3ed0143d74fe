/*
 * Runs load() over a small package folder and checks what it accepts, what it hands back and the
 * words it refuses with. SetUp writes the firmware files, a manifest carrying their checksums and
 * an empty folder of trusted keys. A test then trusts keys, signs, disturbs a file or its
 * permissions, and calls refusal(), which turns a thrown Error into text. A signature covers the
 * bytes of manifest.json as they stand on disk, so signWith() has to follow the last
 * writeManifest() wherever the signature is meant to hold. Tests about the files themselves set
 * allowUnsigned instead of signing.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "TempFolder.h"
#include "package/Digest.h"
#include "package/Error.h"
#include "package/KeyFiles.h"
#include "package/Package.h"
#include "package/Signing.h"

namespace Tolvar::package {

namespace {

/// A package folder with an image and a PD firmware file, signed or not, and a folder of
/// trusted keys beside it.
class Load : public test::TempFolder {
protected:
    // The base class goes first because all the writes below land in its folder. No signature is
    // written and no key is trusted here, so load() refuses the package as it stands until a test
    // signs it or allows it unsigned.
    void SetUp() override {
        TempFolder::SetUp();
        // The image is 3005 bytes and ends in text that differs from its fill, so a test can
        // change its last byte and keep the length.
        image_.assign(3000, '\x5A');
        image_ += "image";
        write("pkg/fw.bin", image_);
        write("pkg/pd/pd.bin", "TPDF firmware");
        manifest_.name = "board-c";
        manifest_.version = "2.1.0";
        manifest_.match = {"USB\\VID_0BDA*"};
        // Variant 1 takes no pin_share, so the chip is complete without one.
        manifest_.chip.variant = 1;
        manifest_.chip.flashSize = 0x100000;
        // The values go by position, so a field added to or moved in the struct shifts them. The
        // image runs from 0x10000 to 0x10BBC, well inside the flash of 0x100000 bytes and clear of
        // the mark at 0xF0000.
        manifest_.image = {"fw.bin", sha(image_), 0x10000, 0xF0000, false, std::nullopt, ""};
        manifest_.pd = PdEntry{"pd/pd.bin", sha("TPDF firmware"), 0x0203, std::nullopt};
        // Comes after both checksums are set, since later changes to manifest_ do not reach the
        // disk by themselves.
        writeManifest();
        trust_.keysFolder = dir_ / "trusted-keys";
        std::filesystem::create_directories(*trust_.keysFolder);
    }

    static std::string sha(std::string_view text) {
        return hexText(sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    }
    // Leaves any manifest.json.sig in place: after a change to manifest_ the old signature no
    // longer fits the new text.
    void writeManifest() { write("pkg/manifest.json", manifestText(manifest_)); }
    // Signs what is read back from disk rather than the text of manifest_, so it also fits a
    // manifest that a test has edited by hand. The key's id goes into the signature file, which
    // lets load() name the signer even when it does not trust it.
    void signWith(const SecretKey& key) {
        const std::string manifest = read("pkg/manifest.json");
        const SignatureBytes signature = sign(key, {reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()});
        write("pkg/manifest.json.sig", signatureText({key.publicKey().id(), signature}, "test"));
    }
    void trust(const SecretKey& key, const std::string& name) {
        write("trusted-keys/" + name, publicKeyText(key.publicKey(), name));
    }
    // Catches Error alone, so an exception of another type escapes and fails the test instead of
    // passing for a refusal. The text for success lets one string comparison cover both outcomes.
    std::string refusal(const TrustOptions& trust) const {
        try {
            load(dir_ / "pkg", trust);
        } catch (const Error& e) {
            return e.what();
        }
        return "(accepted)";
    }
    std::string refusal() const { return refusal(trust_); }

    // The bytes that pkg/fw.bin should hold, kept to compare with what load() returns and to
    // restore the file after it was damaged.
    std::string image_;
    // The manifest in memory; it takes effect only through writeManifest().
    Manifest manifest_;
    // The options that refusal() uses when given none. They trust the folder's keys and do not
    // allow unsigned packages unless a test says so.
    TrustOptions trust_;
};

/// Lets every account change `path` while it lives: on POSIX the write bits of its group and of
/// others, on Windows an access list that grants Everyone full access.
class OpenToOthers {
public:
    explicit OpenToOthers(const std::filesystem::path& path) : path_(path) {
#ifdef _WIN32
        // before_ points into the descriptor returned in saved_, so that block has to stay
        // allocated until the destructor has put the old list back.
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &before_,
                              nullptr, &saved_);
        PSECURITY_DESCRIPTOR everyone = nullptr;
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &everyone, nullptr);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL access = nullptr;
        // access points into everyone as well, which is why everyone is freed only after the new
        // list has been set.
        GetSecurityDescriptorDacl(everyone, &present, &access, &defaulted);
        // The cast is there because the function takes a non-const name. A failure is reported by
        // EXPECT, as a constructor cannot use ASSERT.
        EXPECT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, access, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
        LocalFree(everyone);
#else
        before_ = std::filesystem::status(path).permissions();
        // Adds to the bits already there, so 0644 becomes 0666 and 0755 becomes 0777.
        std::filesystem::permissions(path, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::add);
#endif
    }
    // Puts back what the constructor saved, so the path must still exist when the object goes out
    // of scope.
    ~OpenToOthers() {
#ifdef _WIN32
        SetNamedSecurityInfoW(const_cast<wchar_t*>(path_.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, before_, nullptr);
        LocalFree(saved_);
#else
        std::filesystem::permissions(path_, before_);
#endif
    }
    // A copy would restore the path twice and, on Windows, free saved_ twice.
    OpenToOthers(const OpenToOthers&) = delete;
    OpenToOthers& operator=(const OpenToOthers&) = delete;

private:
    std::filesystem::path path_;
#ifdef _WIN32
    PACL before_ = nullptr;
    PSECURITY_DESCRIPTOR saved_ = nullptr;
#else
    std::filesystem::perms before_{};
#endif
};

}  // namespace

TEST_F(Load, a_package_signed_by_a_trusted_key_comes_with_its_files) {
    const SecretKey key = generateKey();
    trust(key, "vendor.pub");
    // A file in the folder that holds no key must not keep the real key beside it from being
    // found.
    write("trusted-keys/README", "not a key");
    signWith(key);
    const Package package = load(dir_ / "pkg", trust_);
    EXPECT_TRUE(package.signature.signedByTrustedKey);
    EXPECT_EQ(package.signature.keyId, key.publicKey().id());
    EXPECT_NE(package.signature.keyFile.find("vendor.pub"), std::string::npos);
    EXPECT_EQ(test::text(package.image), image_);
    EXPECT_EQ(test::text(package.pdFirmware), "TPDF firmware");
    // load() reports the resolved path, so the expected one is resolved too; the temporary folder
    // may itself be reached through a link.
    EXPECT_EQ(package.pdFile, std::filesystem::canonical(dir_ / "pkg/pd/pd.bin"));
    EXPECT_EQ(package.manifest.image.modeMark, 0xF0000u);
    // The pattern is written in capitals and the identifier in lower case: the case of ASCII
    // letters does not count.
    EXPECT_TRUE(package.matches("usb\\vid_0bda&pid_5411\\1"));
    EXPECT_FALSE(package.matches("USB\\VID_FFFF&PID_5411\\1"));
}

TEST_F(Load, signatures_that_do_not_prove_the_manifest_are_refused) {
    const SecretKey vendor = generateKey();
    const SecretKey stranger = generateKey();
    trust(vendor, "vendor.pub");

    EXPECT_EQ(refusal(), "manifest.json is not signed (there is no manifest.json.sig): sign the package with "
                         "'tolvar package sign DIR --key NAME.key', or pass --allow-unsigned to take it as it is");
    // A copy, so that trust_ keeps demanding a signature in the checks that follow.
    TrustOptions unsignedAllowed = trust_;
    unsignedAllowed.allowUnsigned = true;
    EXPECT_FALSE(load(dir_ / "pkg", unsignedAllowed).signature.signedByTrustedKey);

    signWith(stranger);
    // Compares only the start, as the message goes on with the folder's path. The count is 1
    // because only vendor.pub was put there.
    EXPECT_EQ(refusal().rfind("manifest.json is signed by key " + stranger.publicKey().id() +
                              ", which is none of the 1 key(s) trusted in '", 0), 0u) << refusal();
    EXPECT_EQ(refusal(unsignedAllowed).rfind("manifest.json is signed by key", 0), 0u);  // a bad signature is no absent one

    signWith(vendor);
    // A trailing space leaves the JSON valid and its meaning the same, so only the signature can
    // tell the difference.
    write("pkg/manifest.json", read("pkg/manifest.json") + " ");
    const std::string changed = "manifest.json.sig does not verify against the trusted key " + vendor.publicKey().id() +
                                ": manifest.json was changed after it was signed";
    EXPECT_EQ(refusal().rfind(changed, 0), 0u) << refusal();
    EXPECT_EQ(refusal(unsignedAllowed).rfind(changed, 0), 0u);

    // --trust names the keys to trust instead of the folder.
    writeManifest();
    // Signs the manifest after it was written anew without the extra space; the signature is
    // sound, and only the choice of trusted keys decides below.
    signWith(stranger);
    TrustOptions named;
    named.keyFiles = {write("stranger.pub", publicKeyText(stranger.publicKey(), "stranger"))};
    EXPECT_TRUE(load(dir_ / "pkg", named).signature.signedByTrustedKey);
    // The signer is still the stranger, so trusting the vendor alone has to fail, and the message
    // speaks of --trust instead of the folder.
    named.keyFiles = {dir_ / "trusted-keys/vendor.pub"};
    EXPECT_EQ(refusal(named).rfind("manifest.json is signed by key " + stranger.publicKey().id() +
                                   ", which is none of the 1 key(s) given with --trust", 0), 0u) << refusal(named);
    // A file named outright must be a key: it is refused, where the README in the folder was
    // passed over.
    named.keyFiles = {write("broken.pub", "ed25519-public 00")};
    EXPECT_EQ(refusal(named).rfind("'" + (dir_ / "broken.pub").string() + "' is not a tolvar public key", 0), 0u)
        << refusal(named);
}

TEST_F(Load, a_trusted_key_or_their_folder_that_others_could_change_is_refused) {
    const SecretKey key = generateKey();
    trust(key, "vendor.pub");
    signWith(key);
    TrustOptions named;
    named.keyFiles = {write("named.pub", publicKeyText(key.publicKey(), "named", KeyFormat::Pem))};
    // Both sets of options must work before anything is opened up, otherwise the refusals below
    // could have another cause.
    ASSERT_EQ(refusal(), "(accepted)");
    ASSERT_EQ(refusal(named), "(accepted)");
    const struct {
        std::filesystem::path path;
        const TrustOptions& trust;
        std::string what;
    } cases[] = {
        {dir_ / "trusted-keys", trust_, "the trusted-keys folder"},
        {dir_ / "trusted-keys" / "vendor.pub", trust_, "the trusted key"},
        {dir_ / "named.pub", named, "the trusted key"},
    };
    for (const auto& c : cases) {
        {
            // Lives only for the inner block. Its destructor has closed the path again by the time
            // the check after the block expects the package to be accepted.
            const OpenToOthers open(c.path);
            const std::string message = refusal(c.trust);
            EXPECT_EQ(message.rfind(c.what + " '" + c.path.string() + "' ", 0), 0u) << message;
            EXPECT_NE(message.find(", so another user could make tolvar trust a key of their own; make it yours alone "
                                   "to change: "),
                      std::string::npos) << message;
        }
        EXPECT_EQ(refusal(c.trust), "(accepted)") << c.path;
    }
}

#ifndef _WIN32
TEST_F(Load, the_refusal_of_an_open_trusted_key_names_the_command_that_mends_it) {
    const SecretKey key = generateKey();
    trust(key, "vendor.pub");
    signWith(key);
    TrustOptions named;
    // The space in the name makes the suggested command quote this path, while the paths without
    // one appear bare.
    const std::filesystem::path spaced = write("line 3.pub", publicKeyText(key.publicKey(), "line 3"));
    named.keyFiles = {spaced};
    const std::string folder = (dir_ / "trusted-keys").string();
    const std::string vendor = folder + "/vendor.pub";
    // ASSERT inside a lambda leaves only the lambda, so a failed chmod is reported but the test
    // carries on.
    const auto mode = [](const std::string& path, mode_t bits) { ASSERT_EQ(::chmod(path.c_str(), bits), 0) << path; };
    const std::string tail =
        ", so another user could make tolvar trust a key of their own; make it yours alone to change: ";
    // Write bits for group or others are what counts: 0555 and 0644 pass, 0775 and 0602 do not,
    // and the sticky bit in 01777 excuses nothing.
    struct Case {
        std::string path;
        mode_t bits;
        const TrustOptions& trust;
        std::string message;  // "(accepted)", or what follows "the trusted... 'PATH' "
    } cases[] = {
        {folder, 0777, trust_, "is writable by its group and by others (mode 0777)" + tail + "chmod go-w " + folder},
        {folder, 01777, trust_, "is writable by its group and by others (mode 01777)" + tail + "chmod go-w " + folder},
        {folder, 0775, trust_, "is writable by its group (mode 0775)" + tail + "chmod go-w " + folder},
        {folder, 0555, trust_, "(accepted)"},
        {vendor, 0602, trust_, "is writable by others (mode 0602)" + tail + "chmod go-w " + vendor},
        {vendor, 0644, trust_, "(accepted)"},  // a public key is no secret: others may read it
        {spaced.string(), 0666, named,
         "is writable by its group and by others (mode 0666)" + tail + "chmod go-w '" + spaced.string() + "'"},
    };
    for (const Case& c : cases) {
        mode(c.path, c.bits);
        const std::string message = refusal(c.trust);
        if (c.message == "(accepted)") {
            EXPECT_EQ(message, c.message) << c.path;
        } else {
            // Cuts the message after the quote that closes the path, so "the trusted key 'P' is
            // writable" becomes "is writable". The path with a space is no trouble, as its space
            // does not follow a quote.
            EXPECT_EQ(message.substr(message.find("' ") + 2), c.message) << c.path;
        }
        // Each case must meet a single fault, so the path returns to a mode that passes before the
        // next one.
        mode(c.path, c.path == folder ? 0755 : 0644);
    }
    // A key that keygen writes is trusted whatever the umask it was written under.
    const mode_t umask = ::umask(0002);
    // Under umask 0002 a file created with mode 0666 would end up as 0664, writable by its group,
    // which load() would refuse.
    const KeyPairFiles made = makeKeyPair(dir_ / "keys/line-4");
    ::umask(umask);
    named.keyFiles = {made.publicFile};
    // The new key did not sign the package, so this refusal is expected; that it speaks of the
    // signer shows the key file itself passed the permission check.
    EXPECT_EQ(refusal(named).rfind("manifest.json is signed by key " + key.publicKey().id(), 0), 0u) << refusal(named);

    // Ownership is the tool's own check, not the system's: root reads any file, and must still
    // refuse a key that another user owns.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    // A group of -1 leaves the group as it is, so only the owner changes.
    ASSERT_EQ(::chown(vendor.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(refusal(), "the trusted key '" + vendor + "' belongs to user 4242 rather than to root" + tail +
                             "chown root " + vendor);
    // With both faults present, one message names them together and joins the two commands,
    // ownership first.
    mode(vendor, 0646);
    EXPECT_EQ(refusal(), "the trusted key '" + vendor + "' belongs to user 4242 rather than to root, and is writable "
                         "by others (mode 0646)" + tail + "chown root " + vendor + " && chmod go-w " + vendor);
    // The key is still owned by the other user, yet the folder is the one named: it is checked
    // before the keys in it.
    ASSERT_EQ(::chown(folder.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(refusal().rfind("the trusted-keys folder '" + folder + "' belongs to user 4242 rather than to root", 0),
              0u);
}
#endif

TEST_F(Load, manifests_up_to_1_mib_sign_and_load_and_a_larger_one_is_refused_unread) {
    const SecretKey key = generateKey();
    trust(key, "vendor.pub");
    // Hub patterns, all of one length, up to just under the limit.
    const auto pattern = [](size_t n) {
        // Counting from 100000 keeps the number at six digits, so each pattern adds the same
        // number of bytes to the manifest.
        std::string number = std::to_string(100000 + n);
        return "USB\\VID_0BDA&PID_5411\\BENCH-" + number + std::string(400, '?');
    };
    manifest_.match = {pattern(0)};
    const size_t one = manifestText(manifest_).size();
    manifest_.match.push_back(pattern(1));
    const size_t each = manifestText(manifest_).size() - one;
    // Takes as many patterns as fit with 600 bytes to spare. If one were 1000 and each 450, the
    // division would give 2326, so the loop would stop at 2327 patterns and 1000 + 2326 * 450 =
    // 1047700 bytes, below the limit of 1048576.
    while (manifest_.match.size() < (kManifestMost - 600 - one) / each + 1) {
        manifest_.match.push_back(pattern(manifest_.match.size()));
    }
    writeManifest();
    signWith(key);
    const Package package = load(dir_ / "pkg", trust_);
    EXPECT_TRUE(package.signature.signedByTrustedKey);
    EXPECT_EQ(package.manifest.match.size(), manifest_.match.size());
    // Its last byte is proven as much as its first.
    const std::string text = read("pkg/manifest.json");
    // Makes sure the manifest really came close to the limit, within two patterns of it.
    ASSERT_GT(text.size(), kManifestMost - 2 * each);
    // Picks a character other than the one already there, so exactly one byte changes and the
    // length stays.
    write("pkg/manifest.json", text.substr(0, text.size() - 1) + (text.back() == '\n' ? " " : "\n"));
    EXPECT_EQ(refusal().rfind("manifest.json.sig does not verify against the trusted key", 0), 0u) << refusal();
    // Pads to one byte over the limit. The padding also spoils the signature, but the size is what
    // gets reported, so it is checked first.
    write("pkg/manifest.json", text + std::string(kManifestMost - text.size() + 1, ' '));
    EXPECT_EQ(refusal(), "manifest.json (1048577 bytes) is larger than 1 MiB (1048576 bytes), the most a manifest may "
                         "be; nothing in it was looked at");
}

TEST_F(Load, files_are_proven_by_their_checksums_and_must_lie_inside_the_folder) {
    trust_.allowUnsigned = true;
    // Only the case of the last letter changes; the size stays 3005 bytes, so nothing but the
    // checksum can notice.
    write("pkg/fw.bin", image_.substr(0, image_.size() - 1) + "E");
    EXPECT_EQ(refusal(), "'image.file' 'fw.bin' does not match its checksum: its SHA-256 is " +
                             sha(image_.substr(0, image_.size() - 1) + "E") + ", the manifest's is " + sha(image_) +
                             "; the file was changed or damaged since the package was made");
    // The image has to be right again, or its refusal would hide the ones expected for the PD
    // file.
    write("pkg/fw.bin", image_);

    std::filesystem::remove(dir_ / "pkg/pd/pd.bin");
    EXPECT_EQ(refusal().rfind("'pd.file' names 'pd/pd.bin', which is not in the package folder", 0), 0u) << refusal();
    // A folder under the file's name exists but cannot be read as firmware, and gets its own
    // message instead of the one for a missing file.
    std::filesystem::create_directories(dir_ / "pkg/pd/pd.bin");
    EXPECT_EQ(refusal(), "'pd.file' 'pd/pd.bin' is not a regular file");
    std::filesystem::remove(dir_ / "pkg/pd/pd.bin");

    // A link inside the folder is followed; one that leads out of it is refused, whatever the
    // file it leads to holds.
    write("outside.bin", "TPDF firmware");
    std::error_code error;
    // The overload with an error code does not throw where the system or the account may not
    // create links, so the rest can be skipped instead of failing.
    std::filesystem::create_symlink(dir_ / "outside.bin", dir_ / "pkg/pd/pd.bin", error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    // The file outside holds the very bytes the checksum asks for, so only its place can be the
    // reason.
    EXPECT_EQ(refusal().rfind("'pd.file' names 'pd/pd.bin', a link to '" + (dir_ / "outside.bin").string() +
                              "' outside the package folder", 0), 0u) << refusal();
    std::filesystem::remove(dir_ / "pkg/pd/pd.bin");
    // Here the link is a folder in the middle of the path and the last part is an ordinary file,
    // so looking at the last part alone would not find the way out.
    std::filesystem::create_directory_symlink(dir_, dir_ / "pkg/pd/up");
    manifest_.pd->file = "pd/up/outside.bin";
    writeManifest();
    EXPECT_NE(refusal().find("outside the package folder"), std::string::npos) << refusal();
    std::filesystem::copy_file(dir_ / "outside.bin", dir_ / "pkg/inside.bin");
    // The relative target counts from the link's own folder, pkg/pd, and so leads to
    // pkg/inside.bin.
    std::filesystem::create_symlink("../inside.bin", dir_ / "pkg/pd/link.bin");
    manifest_.pd->file = "pd/link.bin";
    writeManifest();
    EXPECT_EQ(test::text(load(dir_ / "pkg", trust_).pdFirmware), "TPDF firmware");
}

TEST_F(Load, an_image_beyond_the_flash_and_a_folder_that_is_no_package) {
    trust_.allowUnsigned = true;
    // From 0xF0000 to the end of the flash at 0x100000 there are 65536 bytes; the file written
    // below has 0x10001, or 65537, one too many.
    manifest_.image.offset = 0xF0000;
    manifest_.image.modeMark.reset();
    manifest_.image.format = "raw";  // an image of another format may place less than its file holds
    write("pkg/fw.bin", std::string(0x10001, '\0'));
    // The checksum follows the new content, so that size is the only thing left to refuse.
    manifest_.image.sha256 = sha(std::string(0x10001, '\0'));
    writeManifest();
    EXPECT_EQ(refusal(), "'image.file' 'fw.bin' (65537 bytes) is larger than the flash holds from 'image.offset' to "
                         "its end ('chip.flash_size')");
    std::filesystem::remove(dir_ / "pkg/manifest.json");
    EXPECT_EQ(refusal(), "'" + (dir_ / "pkg").string() + "' holds no manifest.json, so it is no package; "
                         "'tolvar package create' makes one");
    // A folder without a manifest and a missing folder get different messages, so the manifest is
    // removed first and the folder after it.
    std::filesystem::remove_all(dir_ / "pkg");
    EXPECT_EQ(refusal(), "'" + (dir_ / "pkg").string() + "' is not a package folder: it does not exist; name the "
                         "folder that holds manifest.json");
}

}  // namespace Tolvar::package
