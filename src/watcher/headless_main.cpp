// resume-watcher: the watcher alone, without a window or the candidate store.
#include "activity_log.h"
#include "runs.h"

int main() {
    watcher::setup_activity_log();
    return watcher::main();
}
