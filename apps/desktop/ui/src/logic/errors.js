// How the page shows a failure: a code the text tables know is its own key; anything else (a code without a
// text, the shell's own messages, a non-string) reads "interrupted".
export function errorKey(failure, known) {
  return typeof failure === 'string' && known(failure) ? failure : 'interrupted';
}
