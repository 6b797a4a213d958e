// A store's state (a `getState`/`subscribe` pair), drawn as React draws its own state: a change
// made in an event handler at the end of the event, one made by a timer, an answer or an effect
// in a task of its own after it. (Through useSyncExternalStore every change would be drawn in the
// task that made it: a workspace's cards would then be redrawn in the task that hands them the
// preview's page, ahead of the frame that shows it, and the shell with them.)
import { useLayoutEffect, useState } from "react";

export interface Store<State> {
  getState: () => State;
  subscribe: (listener: () => void) => () => void;
}

export function useStoreState<State>(store: Store<State>): State {
  const [state, show] = useState(store.getState);
  useLayoutEffect(() => {
    const follow = () => show(store.getState());
    follow();
    return store.subscribe(follow);
  }, [store]);
  return state;
}
