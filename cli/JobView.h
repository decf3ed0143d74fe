#pragma once

// What the tool shows of a flash or verify job: its progress and its account from the engine's
// events, its JSON document from the report, and the plan of a dry run.

#include "cli/Console.h"
#include "job/Engine.h"

namespace Tolvar::cli {

/// Follows a job on the console: the progress display and the lines of its account.
job::JobControl jobControl(Console& console);

/// Fills the JSON document with what the job did.
void describeReport(Console& console, const job::JobReport& report);

/// Prints the plan of a dry run and puts it in the JSON document; `format` is what the image
/// file was read as.
void showPlan(Console& console, const job::JobPlan& plan, const job::FlashRequest& request,
              job::ImageFormat format = job::ImageFormat::Raw);

}  // namespace Tolvar::cli
