// The job "embed lessons and notes again": after a library repair listed
// lessons and notes whose points need a new embedding
// (data/learning-reembed.json, internal/learning/reembed_list.h), it waits
// for the local AI to answer and embeds each from its current text, dropping
// it from the list once its point is stored. The learning store takes the
// person's changes meanwhile: an entry removed before its turn is only
// dropped, one changed is embedded from its new text.
//
// Thread-safety: call from the thread that assembles or serves the Server;
// the job runs on the job system's task.
#pragma once

#include <chrono>
#include <memory>

namespace vemo::server {

class Server;
struct Job;

// Starts the job over the learning store of s.Agent when its list names an
// entry or cannot be read (the job says why and sets a damaged list aside);
// otherwise, and while the store is unhealthy, nothing (nullptr). While the local AI does not answer the job
// waits (marked waiting: a restart or turn-off does not wait for it), at
// most modelWait since it started or last embedded; what is left stays
// listed for the next start.
std::shared_ptr<Job> startLearningReembed(Server& s, std::chrono::milliseconds modelWait);

}  // namespace vemo::server
