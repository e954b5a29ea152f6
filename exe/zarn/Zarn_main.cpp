// The zarn program: the interpreter and build client.
#include "jobs/Process.hpp"
#include "src/Zarn/Client/Main.hpp"

int main(int argc, char** argv) {
  // A closed pipe on standard output or to a store program is an error of that write, not the
  // end of the program.
  zarn::jobs::ignoreSigpipe();
  return zarn::client::clientMain(argc, argv);
}
