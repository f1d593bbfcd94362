// One page-wide queue so that the host never sees a start and a stop of the camera output interleaved.
let tail: Promise<void> = Promise.resolve();

export const cameraCommandQueue = {
  run<T>(task: () => Promise<T>): Promise<T> {
    const outcome = tail.then(task);
    // The queue itself never fails: the next task waits for this one to settle either way.
    tail = outcome.then(
      () => undefined,
      () => undefined,
    );
    return outcome;
  },
};
