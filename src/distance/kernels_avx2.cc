// The avx2 build of the distance kernels; compiled with that build's flags.
#define KELVARA_KERNEL_ISA avx2
#include "distance/kernel_body.h"
