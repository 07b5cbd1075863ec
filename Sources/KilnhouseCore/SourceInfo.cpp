#include "KilnhouseCore/SourceInfo.h"

namespace KilnhouseCore {
} // namespace KilnhouseCore
