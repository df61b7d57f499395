// The turns of the uploads: at most max_uploads_in_flight() run at once, and
// the others wait, first come first served.
//
// A burst of a thousand downloads starts a thousand event threads; without
// turns each would open its file and a TLS connection at the same moment, so
// the handshakes contend for the CPU and memory grows with the burst. Each
// thread takes its turn right before it opens the file it sends, and gives it
// back when its outcome is known, so each file's lines stay together.
#pragma once

namespace watcher {

// One upload's turn, held for the lifetime of the object; the constructor
// waits until the turn comes.
class UploadTurn {
public:
    UploadTurn();
    ~UploadTurn();
    UploadTurn(const UploadTurn&) = delete;
    UploadTurn& operator=(const UploadTurn&) = delete;
};

}  // namespace watcher
