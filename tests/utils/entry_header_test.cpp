#include "qorv_zavodizod/utils.hpp"  // the entry header compiles on its own

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

}  // namespace QORV_UNITY_ID
