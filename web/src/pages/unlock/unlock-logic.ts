// The texts the unlock page derives from the back end's answers.

export const ERROR_LIMIT = 120;

export function cutError(text: string): string {
  return [...text].slice(0, ERROR_LIMIT).join('');
}

// A leading "Hello" (any case) with an optional colon of either width and the
// space after it is dropped: the line already sits under the Hello button.
export function helloErrorText(text: string): string {
  return cutError(text.replace(/^hello[:：]?\s*/i, ''));
}

// Hello is offered only when the stored settings hold helloUnlock: true.
export function helloEnabledIn(configText: unknown): boolean {
  if (typeof configText !== 'string' || configText === '' || configText === 'null') return false;
  try {
    const doc: unknown = JSON.parse(configText);
    return typeof doc === 'object' && doc !== null && (doc as { helloUnlock?: unknown }).helloUnlock === true;
  } catch {
    return false;
  }
}

// Whether the web view has a user-verifying platform authenticator; a
// missing interface or a failure counts as none.
export async function platformAuthenticatorAvailable(): Promise<boolean> {
  try {
    const pkc = (globalThis as { PublicKeyCredential?: { isUserVerifyingPlatformAuthenticatorAvailable?: () => Promise<boolean> } })
      .PublicKeyCredential;
    if (!pkc || typeof pkc.isUserVerifyingPlatformAuthenticatorAvailable !== 'function') return false;
    return (await pkc.isUserVerifyingPlatformAuthenticatorAvailable()) === true;
  } catch {
    return false;
  }
}
