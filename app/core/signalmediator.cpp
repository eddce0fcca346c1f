/*
 * Holds the one hub in a function-local static, built on first call.
 */
#include "core/signalmediator.h"

SignalMediator &SignalMediator::instance() {
  static SignalMediator mediator;
  return mediator;
}
