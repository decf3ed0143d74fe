#include <gtest/gtest.h>

#include "TempFolder.h"
#include "package/Digest.h"
#include "package/Error.h"
#include "package/Package.h"
#include "package/Signing.h"

namespace Tolvar::package {

namespace {

/// A package folder with an image and a PD firmware file, signed or not, and a folder of
/// trusted keys beside it.
class Load : public test::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        image_.assign(3000, '\x5A');
        image_ += "image";
        write("pkg/fw.bin", image_);
        write("pkg/pd/pd.bin", "TPDF firmware");
        manifest_.name = "board-c";
        manifest_.version = "2.1.0";
        manifest_.match = {"USB\\VID_0BDA*"};
        manifest_.chip.variant = 1;
        manifest_.chip.flashSize = 0x100000;
        manifest_.image = {"fw.bin", sha(image_), 0x10000, 0xF0000, false, std::nullopt};
        manifest_.pd = PdEntry{"pd/pd.bin", sha("TPDF firmware"), 0x0203, std::nullopt};
        writeManifest();
        trust_.keysFolder = dir_ / "trusted-keys";
        std::filesystem::create_directories(*trust_.keysFolder);
    }

    static std::string sha(std::string_view text) {
        return hexText(sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    }
    void writeManifest() { write("pkg/manifest.json", manifestText(manifest_)); }
    void signWith(const SecretKey& key) {
        const std::string manifest = read("pkg/manifest.json");
        const SignatureBytes signature = sign(key, {reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()});
        write("pkg/manifest.json.sig", signatureText({key.publicKey().id(), signature}, "test"));
    }
    void trust(const SecretKey& key, const std::string& name) {
        write("trusted-keys/" + name, publicKeyText(key.publicKey(), name));
    }
    std::string refusal(const TrustOptions& trust) const {
        try {
            load(dir_ / "pkg", trust);
        } catch (const Error& e) {
            return e.what();
        }
        return "(accepted)";
    }
    std::string refusal() const { return refusal(trust_); }

    std::string image_;
    Manifest manifest_;
    TrustOptions trust_;
};

}  // namespace

TEST_F(Load, a_package_signed_by_a_trusted_key_comes_with_its_files) {
    const SecretKey key = generateKey();
    trust(key, "vendor.pub");
    write("trusted-keys/README", "not a key");
    signWith(key);
    const Package package = load(dir_ / "pkg", trust_);
    EXPECT_TRUE(package.signature.signedByTrustedKey);
    EXPECT_EQ(package.signature.keyId, key.publicKey().id());
    EXPECT_NE(package.signature.keyFile.find("vendor.pub"), std::string::npos);
    EXPECT_EQ(test::text(package.image), image_);
    EXPECT_EQ(test::text(package.pdFirmware), "TPDF firmware");
    EXPECT_EQ(package.pdFile, std::filesystem::canonical(dir_ / "pkg/pd/pd.bin"));
    EXPECT_EQ(package.manifest.image.modeMark, 0xF0000u);
    EXPECT_TRUE(package.matches("usb\\vid_0bda&pid_5411\\1"));
    EXPECT_FALSE(package.matches("USB\\VID_FFFF&PID_5411\\1"));
}

TEST_F(Load, signatures_that_do_not_prove_the_manifest_are_refused) {
    const SecretKey vendor = generateKey();
    const SecretKey stranger = generateKey();
    trust(vendor, "vendor.pub");

    EXPECT_EQ(refusal(), "manifest.json is not signed (there is no manifest.json.sig): sign the package with "
                         "'tolvar package sign DIR --key NAME.key', or pass --allow-unsigned to take it as it is");
    TrustOptions unsignedAllowed = trust_;
    unsignedAllowed.allowUnsigned = true;
    EXPECT_FALSE(load(dir_ / "pkg", unsignedAllowed).signature.signedByTrustedKey);

    signWith(stranger);
    EXPECT_EQ(refusal().rfind("manifest.json is signed by key " + stranger.publicKey().id() +
                              ", which is none of the 1 key(s) trusted in '", 0), 0u) << refusal();
    EXPECT_EQ(refusal(unsignedAllowed).rfind("manifest.json is signed by key", 0), 0u);  // a bad signature is no absent one

    signWith(vendor);
    write("pkg/manifest.json", read("pkg/manifest.json") + " ");
    const std::string changed = "manifest.json.sig does not verify against the trusted key " + vendor.publicKey().id() +
                                ": manifest.json was changed after it was signed";
    EXPECT_EQ(refusal().rfind(changed, 0), 0u) << refusal();
    EXPECT_EQ(refusal(unsignedAllowed).rfind(changed, 0), 0u);

    // --trust names the keys to trust instead of the folder.
    writeManifest();
    signWith(stranger);
    TrustOptions named;
    named.keyFiles = {write("stranger.pub", publicKeyText(stranger.publicKey(), "stranger"))};
    EXPECT_TRUE(load(dir_ / "pkg", named).signature.signedByTrustedKey);
    named.keyFiles = {dir_ / "trusted-keys/vendor.pub"};
    EXPECT_EQ(refusal(named).rfind("manifest.json is signed by key " + stranger.publicKey().id() +
                                   ", which is none of the 1 key(s) given with --trust", 0), 0u) << refusal(named);
    named.keyFiles = {write("broken.pub", "ed25519-public 00")};
    EXPECT_EQ(refusal(named).rfind("'" + (dir_ / "broken.pub").string() + "' is not a tolvar public key", 0), 0u)
        << refusal(named);
}

TEST_F(Load, files_are_proven_by_their_checksums_and_must_lie_inside_the_folder) {
    trust_.allowUnsigned = true;
    write("pkg/fw.bin", image_.substr(0, image_.size() - 1) + "E");
    EXPECT_EQ(refusal(), "'image.file' 'fw.bin' does not match its checksum: its SHA-256 is " +
                             sha(image_.substr(0, image_.size() - 1) + "E") + ", the manifest's is " + sha(image_) +
                             "; the file was changed or damaged since the package was made");
    write("pkg/fw.bin", image_);

    std::filesystem::remove(dir_ / "pkg/pd/pd.bin");
    EXPECT_EQ(refusal().rfind("'pd.file' names 'pd/pd.bin', which is not in the package folder", 0), 0u) << refusal();
    std::filesystem::create_directories(dir_ / "pkg/pd/pd.bin");
    EXPECT_EQ(refusal(), "'pd.file' 'pd/pd.bin' is not a regular file");
    std::filesystem::remove(dir_ / "pkg/pd/pd.bin");

    // A link inside the folder is followed; one that leads out of it is refused, whatever the
    // file it leads to holds.
    write("outside.bin", "TPDF firmware");
    std::error_code error;
    std::filesystem::create_symlink(dir_ / "outside.bin", dir_ / "pkg/pd/pd.bin", error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    EXPECT_EQ(refusal().rfind("'pd.file' names 'pd/pd.bin', a link to '" + (dir_ / "outside.bin").string() +
                              "' outside the package folder", 0), 0u) << refusal();
    std::filesystem::remove(dir_ / "pkg/pd/pd.bin");
    std::filesystem::create_directory_symlink(dir_, dir_ / "pkg/pd/up");
    manifest_.pd->file = "pd/up/outside.bin";
    writeManifest();
    EXPECT_NE(refusal().find("outside the package folder"), std::string::npos) << refusal();
    std::filesystem::copy_file(dir_ / "outside.bin", dir_ / "pkg/inside.bin");
    std::filesystem::create_symlink("../inside.bin", dir_ / "pkg/pd/link.bin");
    manifest_.pd->file = "pd/link.bin";
    writeManifest();
    EXPECT_EQ(test::text(load(dir_ / "pkg", trust_).pdFirmware), "TPDF firmware");
}

TEST_F(Load, an_image_beyond_the_flash_and_a_folder_that_is_no_package) {
    trust_.allowUnsigned = true;
    manifest_.image.offset = 0xF0000;
    manifest_.image.modeMark.reset();
    write("pkg/fw.bin", std::string(0x10001, '\0'));
    manifest_.image.sha256 = sha(std::string(0x10001, '\0'));
    writeManifest();
    EXPECT_EQ(refusal(), "'image.file' 'fw.bin' (65537 bytes) is larger than the flash holds from 'image.offset' to "
                         "its end ('chip.flash_size')");
    std::filesystem::remove(dir_ / "pkg/manifest.json");
    EXPECT_EQ(refusal(), "'" + (dir_ / "pkg").string() + "' holds no manifest.json, so it is no package; "
                         "'tolvar package create' makes one");
    std::filesystem::remove_all(dir_ / "pkg");
    EXPECT_EQ(refusal(), "'" + (dir_ / "pkg").string() + "' is not a package folder: it does not exist; name the "
                         "folder that holds manifest.json");
}

}  // namespace Tolvar::package
