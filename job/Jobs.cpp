/*
 * Runs a flash or a verify job from request to report. Both entry points share one path, which
 * checks the request, starts a hub session, opens a port on the chip behind that hub and passes
 * the port to the flash or the verify engine. A separate factory builds the same kind of port for
 * callers that opened the hub themselves.
 */
#include "job/Jobs.h"

#include <optional>

#include "capi/tolvar_version.h"

#include "job/ConductorPort.h"
#include "job/Hubs.h"
#include "job/JobContext.h"

namespace Tolvar::job {

const char* libraryVersion() { return TOLVAR_VERSION_TEXT; }

namespace {

JobReport run(const FlashRequest& request, const JobControl& control, const JobOptions& options, bool verify) {
    JobReport report;
    detail::Reporter events(control);
    std::optional<ConductorPort> port;
    ManagedConductor conductor;
    std::optional<HubSession> hubs;
    detail::runJob(report, [&] {
        // Checked before the hub is started, so a request refused here ends the job with no device
        // opened.
        const detail::Checked checked = detail::checkRequest(request, verify, report);
        events.phase(Phase::Preparing, "Preparing");
        hubs.emplace(conductor, options.hubLibraryLog);
        std::optional<Wording> note;
        const HubRecord hub = hubs->start(request.device, verify ? Access::ReadOnly : Access::Changes,
                                          request.waitLockSeconds, request.speed, control.stopRequested, &note);
        if (note) events.warning(*note);
        report.hub = hub.info();
        port.emplace(conductor, ConductorPortOptions{hub.instance, request.speed, options.checkedAccess});
        if (verify) detail::runVerify(*port, request, checked, events, report);
        else detail::runFlash(*port, request, checked, events, report);
    });
    // The port is declared outside the job so that its link record can still be read after a
    // failure. A job that ended before the port was made leaves the report's link as it was.
    if (port) report.link = port->link();
    return report;
}

}  // namespace

JobReport flash(const FlashRequest& request, const JobControl& control, const JobOptions& options) {
    return run(request, control, options, false);
}

JobReport verify(const FlashRequest& request, const JobControl& control, const JobOptions& options) {
    return run(request, control, options, true);
}

std::unique_ptr<ChipPort> makeConductorPort(ManagedConductor& conductor, const ConductorPortOptions& options,
                                            std::function<bool()> stopRequested) {
    auto port = std::make_unique<ConductorPort>(conductor, options);
    port->stopOn(std::move(stopRequested));
    return port;
}

}  // namespace Tolvar::job
