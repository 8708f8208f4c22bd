#include "chart/ChartBuilder.h"
