#include "core/log/default_logger.h"

namespace quorv::log {

const Logger& DefaultLogger() {
  static const Logger logger = Nop();
  return logger;
}

}  // namespace quorv::log
