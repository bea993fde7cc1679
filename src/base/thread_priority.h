#pragma once
// Work that can wait gives its cores to the work that cannot: a start's reading of a large
// library's job files and transcripts runs beside the first screen, which a user waits for.
namespace parlix::thread_priority {

// Lowers the calling thread's priority for the rest of its life (its nice value; a thread it
// starts inherits it). Where the system refuses, nothing changes.
void yield_to_others();

}  // namespace parlix::thread_priority
