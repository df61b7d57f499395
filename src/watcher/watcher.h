// The resume watcher: watches one folder for resume files (.pdf, .docx), waits
// until each is completely written, uploads it to the parser service and
// reports every outcome through the activity log.
//
// This is the module's public header. It gathers the pieces:
//   settings.h      constants (folders, log file, service URL) and the timing
//                   limits that tests shrink;
//   activity_log.h  the "ResumeWatcher" log with its file, stderr and GUI sinks;
//   pipeline.h      process_resume: filters, in-flight registry, readiness
//                   wait, upload and the interpretation of the answer;
//   notifier.h      a small inotify notifier for one folder;
//   runs.h          watcher runs (start/stop/scan), ResumeHandler and the
//                   headless entry.
// Nothing here depends on Qt; the desktop console talks to the watcher only
// through these functions and the registered GUI callback.
#pragma once

#include "activity_log.h"
#include "notifier.h"
#include "pipeline.h"
#include "runs.h"
#include "service_probe.h"
#include "settings.h"
