// Uptake Coefficient optimizer and growth model of a continuous-flow
// thermal-gradient CCN chamber.
#include "main_driver.h"

int main() { return ccn_main(); }
