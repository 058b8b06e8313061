// All numerical kernels in one include.
#pragma once

#include "numeric/distributions.h"
#include "numeric/pcg.h"
#include "numeric/solver.h"
#include "numeric/spmat_sub.h"
#include "numeric/sym_kernels.h"
