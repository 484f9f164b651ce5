// Shared set-up for the dispatcher's tests: a program directory of its own,
// the recording desktop, fresh counters and slots for MaxThreads. UI thread.
#pragma once
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "queue/Dispatcher.h"
#include <QTemporaryDir>
#include <memory>

namespace qp::test {

struct DispatchFixture {
    QTemporaryDir dir;
    std::unique_ptr<RecordingDesktop> desktop;

    explicit DispatchFixture(int maxThreads)
    {
        SetProgramDir(dir.path() + QLatin1Char('/'));
        desktop = std::make_unique<RecordingDesktop>();
        TOpciones options;
        options.MaxThreads = maxThreads;
        SetOptions(options);
        ResetRunState();
        ReleaseDeliverySlots();
        CreateDeliverySlots(maxThreads);
        SetSenderStarter({});
    }
    ~DispatchFixture()
    {
        SetSenderStarter({});
        ReleaseDeliverySlots();
    }
    // A number handed out, as the spooling does before it dispatches.
    static void AddWaiting(int count = 1)
    {
        QMutexLocker locker(&Counters().lock);
        Counters().WaitingCount += count;
    }
    static void AddFinished(int count)
    {
        QMutexLocker locker(&Counters().lock);
        Counters().SentCount += count;
    }
    // A running job's end, as the sender job does it.
    static void FinishJob()
    {
        GiveBackDeliverySlot();
        SpoolFileDone();
    }
};

} // namespace qp::test
