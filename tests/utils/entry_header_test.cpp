#include "qorv_zavodizod/utils.hpp"  // the entry header compiles on its own
