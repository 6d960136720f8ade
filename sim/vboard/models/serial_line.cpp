#include "models/serial_line.h"

#include <string>

namespace vboard {

void SerialLine::transmit(const UsartCharacter& c) {
  if (tx_ && !tx_->joined()) {
    if (!reported_)
      context_.report("USART1 sends while " + tx_->label() + " is not in AF" +
                      std::to_string(tx_->alternate) + ": nothing reaches the console");
    reported_ = true;
    return;
  }
  if (watcher_ != nullptr) watcher_->console_character(c);
}

}  // namespace vboard
