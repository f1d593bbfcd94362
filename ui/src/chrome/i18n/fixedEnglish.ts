// Some chrome texts are fixed English (update toasts, preference-save toasts). Shown in a
// right-to-left page they would take its direction and put their punctuation on the wrong side:
// a left-to-right isolate keeps such a text in its own direction wherever it is placed.
const LEFT_TO_RIGHT_ISOLATE = "\u2066";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

export function fixedEnglish(text: string): string {
  return `${LEFT_TO_RIGHT_ISOLATE}${text}${POP_DIRECTIONAL_ISOLATE}`;
}
