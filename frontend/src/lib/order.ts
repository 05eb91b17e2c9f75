// The back end answers commands in the order they finish, not the order they were sent: several commands run on
// threads of their own, and a slow one (a long conversation list, a server that does not answer) is overtaken by
// a later one. The page keeps two habits so that an answer never undoes what came after it.

export interface Sequence {
  // Begins a request of this kind. The check holds until a later request of the kind begins: only then may the
  // request's answer be applied.
  begin(): () => boolean;
  // The same check without beginning a request: it holds while no request of the kind has begun since.
  since(): () => boolean;
}

// Numbers the requests of one kind: a list read, a server check, an opening of a conversation or of the tool
// editor. An answer whose request is no longer the newest of its kind belongs to something the user has left, or
// is older than what a later request brought.
export function createSequence(): Sequence {
  let newest = 0;
  const holdsFor = (request: number) => () => request === newest;
  return {
    begin: () => holdsFor(++newest),
    since: () => holdsFor(newest),
  };
}

// Runs tasks one after another, each starting when the one before it has settled (also after a failure); a task
// given while none is under way starts at once. Settings are written and read whole, so a record sent later must
// not be overtaken by an earlier one, nor a read by the save before it: in a line, the last change made is the
// one that stays, and a read sees every change sent before it.
export function createSerialQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  let underWay = 0;
  return <T>(task: () => Promise<T>): Promise<T> => {
    const run = underWay === 0 ? startNow(task) : tail.then(task);
    underWay += 1;
    tail = run
      .catch(() => undefined)
      .then(() => {
        underWay -= 1;
      });
    return run;
  };
}

function startNow<T>(task: () => Promise<T>): Promise<T> {
  try {
    return task();
  } catch (error) {
    return Promise.reject(error);
  }
}
