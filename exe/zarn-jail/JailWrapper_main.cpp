/*
 * Hands the process's arguments to jailMain unchanged and exits with the status it returns.
 */
#include "exe/zarn-jail/JailWrapper.hpp"

int main(int argc, char** argv) { return zarn::jail::jailMain(argc, argv); }
