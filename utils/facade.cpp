// The facade is a header of using-declarations; this unit only checks that it compiles on its own
// and gives the facade its library, which links every owning module.
#include "utils/facade.hpp"
