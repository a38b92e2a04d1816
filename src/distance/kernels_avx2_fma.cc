// The avx2_fma build of the distance kernels; compiled with that build's flags.
#define KELVARA_KERNEL_ISA avx2_fma
#include "distance/kernel_body.h"
