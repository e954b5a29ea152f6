/*
 * Gives `StopJob` its display text, the same at every precedence.
 */
#include "jobs/JobTable.hpp"

namespace zarn::jobs {

void StopJob::showsPrec(std::string& out, int) const { out += "StopJob"; }

}  // namespace zarn::jobs
