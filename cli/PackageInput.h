#pragma once

// A firmware package as the tool's commands take it (package check, install, station, verify
// --package): loaded and checked with the trust the options give, its image read as a job takes
// it, described line by line, and the hub it is for chosen among those attached.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "job/Hubs.h"
#include "job/Image.h"
#include "job/Request.h"
#include "package/Package.h"

namespace Tolvar::cli {

class Session;

/// The trust of --trust FILE... and --allow-unsigned.
package::TrustOptions trustOptions(const std::vector<std::string>& keyFiles, bool allowUnsigned);
/// Loads and checks the package in `folder`, its image read as the job will take it; a refusal
/// is bad input naming the key or file (and the line of a bad image file).
package::Package loadPackage(const std::string& folder, const package::TrustOptions& trust);

/// A package's image as a job takes it: read as its manifest says (else recognised), at its
/// offset.
struct PackageImage {
    job::ImageFormat format = job::ImageFormat::Raw;
    /// Empty for a raw image, which is the package's bytes as they are.
    std::vector<job::ImageSegment> segments;
};
/// Throws a bad-input Failure for an image that is not in its format or does not fit the flash.
PackageImage packageImage(const package::Package& package, const std::string& folder);
/// The request of a job on the package's image, with the chip settings its manifest gives.
job::FlashRequest packageRequest(const package::Package& package, const std::string& folder, PackageImage image);
/// What installing the package does, line by line.
std::vector<std::string> describePackage(const package::Package& package);
/// The package as package check and create show it in their JSON documents.
nlohmann::json packageJson(const package::Package& package);

/// The hub the package's job works on: the one `selector` names, which must be one the package
/// is for, or without one the only attached hub it is for. Anything else is bad input.
job::HubRecord packageHub(Session& session, const package::Package& package, const job::HubSelector& selector);

}  // namespace Tolvar::cli
