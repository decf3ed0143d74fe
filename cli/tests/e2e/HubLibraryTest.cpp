// Where tolvar takes the hub library from: beside libtolvar by default, or the file named with
// --hub-library, exactly that one. Each case runs with the library folder that holds no hub
// library, so only the named file can answer.

#include "Harness.h"

namespace Tolvar::cli::e2e {

namespace {

const std::string kSimulator = TOLVAR_E2E_LIB_DIR "/RhHubAPI.dll";

class HubLibrary : public E2e {
protected:
    /// A copy of the simulator at `relative` in the test's folder.
    std::string vendorCopy(const std::string& relative) const {
        const std::filesystem::path copy = dir_ / relative;
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(kSimulator, copy);
        return copy.string();
    }
};

TEST_F(HubLibrary, the_named_file_is_loaded_before_or_after_the_command) {
    EXPECT_EQ(tolvar({"devices"}, false).code, 3);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "--hub-library", kSimulator, "devices"},
          {"--json", "devices", "--hub-library", kSimulator},
          {"--json", "--hub-library=" + kSimulator, "devices"}}) {
        const Outcome run = tolvar(args, false);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.json()["hubs"][0]["instance"], kHub);
    }
}

TEST_F(HubLibrary, a_relative_path_is_the_file_in_the_working_directory) {
    vendorCopy("vendor/RhHubAPI.dll");
    const Outcome run =
        tolvar({"--hub-library", "vendor/RhHubAPI.dll", "--json", "devices"}, false);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.json()["ok"], true);
}

TEST_F(HubLibrary, a_file_that_does_not_load_is_named_and_verbose_shows_the_loaders_reason) {
    const std::string missing = (dir_ / "vendor" / "RhHubAPI.dll").string();
    const Outcome run = tolvar(
        {"--hub-library", missing, "flash", file("fw.bin", {1, 2}), "--variant", "1"}, false);
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.err, "tolvar: cannot load the hub library '" + missing +
                           "' named with --hub-library (--verbose shows why it failed)\n");

    const Outcome verbose = tolvar({"--verbose", "--hub-library", missing, "devices"}, false);
    EXPECT_EQ(verbose.code, 3);
    EXPECT_NE(verbose.err.find("[loader] " + missing +
                               ": cannot open shared object file: No such file or directory\n"),
              std::string::npos)
        << verbose.err;

    const Outcome noLibrary = tolvar({"--verbose", "devices"}, false);
    EXPECT_NE(noLibrary.err.find("[loader] RhHubAPI.dll: cannot open shared object file"),
              std::string::npos)
        << noLibrary.err;
}

TEST_F(HubLibrary, an_empty_path_is_bad_input) {
    const Outcome run = tolvar({"--hub-library", "", "devices"}, false);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "tolvar: --hub-library needs the path of the hub library file\n");
}

}  // namespace

}  // namespace Tolvar::cli::e2e
