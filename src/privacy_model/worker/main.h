// The worker mode of the executable: started by the application with the worker flag, it loads the
// privacy model and answers requests on its standard input and output until they end.
#pragma once

namespace tova::privacy_model {

// False when the arguments do not ask for a worker: the caller goes on to start the application.
// Otherwise the process has been the worker and is done (whatever happened, the caller returns 0
// from main at once): a load failure was reported as the one load-failure message, or the worker
// served until its input ended, a line was malformed or a reply could not be written.
bool privacy_model_worker_main(int argc, char** argv);

}  // namespace tova::privacy_model
