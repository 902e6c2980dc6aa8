// Process-level services of start-up and shutdown: the single-instance lock,
// the host's LAN address, shutdown signals and the liveness task.
#pragma once

#include <chrono>
#include <string>

#include "clock.h"
#include "error.h"
#include "periodicTask.h"

namespace korven {

// Takes the exclusive lock on "KORVEN.lock" in the working directory, retrying
// once a second while another process holds it. False without an error when
// the wait ran out.
Result<bool> EnsureSingleInstance(std::chrono::milliseconds waitDuration);
// Unlocks and closes the lock file; the file itself stays.
void ReleaseSingle();

// The address of the interface that routes to the outside world.
Result<std::string> GetInternalIP();

// From now on SIGINT and SIGTERM are queued (one entry) instead of ending the
// process.
void CatchShutdownSignals();
// Blocks until a caught signal arrives; returns its number.
int WaitShutdownSignal();

// Logs "Alive:" once a period until destroyed.
class LivenessTask {
 public:
  explicit LivenessTask(std::chrono::milliseconds period = std::chrono::seconds(60),
                        SteadyTime& time = RealSteadyTime());

 private:
  PeriodicTask task_;
};

// Architecture name as the start-up line reports it.
const char* ProcessorFamily();

}  // namespace korven
