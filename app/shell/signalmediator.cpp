/*
 * Gives the program one mediator, built on its first use and shared by every caller.
 */
#include "shell/signalmediator.h"

SignalMediator &SignalMediator::instance() {
  // C++ builds this once, on the first call, and makes that construction thread-safe.
  static SignalMediator mediator;
  return mediator;
}
