#include "qorv_core/qorv_core.hpp"  // the entry header compiles on its own
