#include "store/DataLog.h"
