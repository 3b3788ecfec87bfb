// Uptake Coefficient optimizer and growth model of a continuous-flow
// thermal-gradient CCN chamber.
#include "main_driver.h"

int main(int argc, char** argv) { return ccn_main(argc, argv); }
