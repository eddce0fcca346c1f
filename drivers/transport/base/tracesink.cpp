/*
 * Forwards trace lines and hex dumps to the table installed by TraceSink_Install. Each call loads
 * the table once, and an entry is called only when the table has isOn, it reports on, and that
 * entry is set.
 */
#include "transport/base/tracesink.h"

#include <atomic>

namespace {

std::atomic<const TraceSinkOps *> g_ops{nullptr};

// The installed table while its trace is on, else null.
const TraceSinkOps *OnSink() {
  const TraceSinkOps *ops = g_ops.load(std::memory_order_acquire);
  // A table without isOn counts as off.
  return ops && ops->isOn && ops->isOn() ? ops : nullptr;
}

}  // namespace

void TraceSink_Install(const TraceSinkOps *ops) { g_ops.store(ops, std::memory_order_release); }

bool TraceSink_IsOn(void) { return OnSink() != nullptr; }

void TraceSink_Line(const char *moduleTag, const char *text) {
  if (!text) return;
  const TraceSinkOps *ops = OnSink();
  if (ops && ops->line) ops->line(moduleTag, text);
}

void TraceSink_HexDump(const char *label, const void *data, size_t length) {
  // Absent or empty data is dropped before the sink is asked.
  if (!data || length == 0) return;
  const TraceSinkOps *ops = OnSink();
  if (ops && ops->hexDump) ops->hexDump(label, data, length);
}

void TraceSink_HexDumpChain(const char *label, const PoolBufChain *chain) {
  if (!chain) return;
  const TraceSinkOps *ops = OnSink();
  if (ops && ops->hexDumpChain) ops->hexDumpChain(label, chain);
}
