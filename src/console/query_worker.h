// A worker thread of the Candidates view that runs the store's queries, so
// that the GUI thread never waits for the store.
//
// A job runs on the worker and returns what the GUI thread is to apply (a
// closure over finished values: rows already turned into text, a detail page
// already laid out). The worker posts an event to its receiver, the
// QueryWorker object on the GUI thread, which runs the finished closures in
// the order the jobs ended. Jobs are queued by slot: a job that has not
// started yet is replaced by a newer one of the same slot, so a burst of
// requests (the user typing, the refresh timer) costs one query, not a queue
// of them. A job that throws applies nothing.
//
// The thread is detached, as the statistics worker is: destroying the
// QueryWorker drops the queued jobs and returns at once; a job still inside a
// query ends after it and its closure is dropped.
#pragma once

#include <functional>
#include <memory>

#include <QEvent>
#include <QObject>

namespace gui_app {

class QueryWorker final : public QObject {
public:
    using Apply = std::function<void()>;
    using Job = std::function<Apply()>;

    // `thread_name` names the thread (at most 15 characters).
    QueryWorker(const char* thread_name, QObject* parent);
    ~QueryWorker() override;
    QueryWorker(const QueryWorker&) = delete;
    QueryWorker& operator=(const QueryWorker&) = delete;

    // GUI thread; never waits for a running job.
    void submit(int slot, Job job);
    // Drops the job of `slot` that has not started yet, if any.
    void cancel(int slot);
    // True while a job is queued, running or its result not yet applied.
    bool busy() const;

    struct Shared;

protected:
    void customEvent(QEvent* event) override;

private:
    std::shared_ptr<Shared> _shared;
};

// Query workers that have not ended yet, of every view so far (one still
// inside a query when its view closed counts until the query returns).
int live_query_workers();

}  // namespace gui_app
