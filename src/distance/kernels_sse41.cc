// The sse41 build of the distance kernels; compiled with that build's flags.
#define KELVARA_KERNEL_ISA sse41
#include "distance/kernel_body.h"
